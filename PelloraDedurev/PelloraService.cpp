#include "PelloraService.h"

#include "APIKeyStore.h"
#include "AppState.h"
#include "Log.h"
#include "UserDefaults.h"

#include <QCoro/QCoroNetworkReply>
#include <QFuture>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringEncoder>
#include <QTimer>

#include <nlohmann/json.hpp>

namespace {

const QString kMePath = QStringLiteral("api/dedurev/me");
const QString kCapturePath = QStringLiteral("api/dedurev/capture");

// "7 s", or "1500 ms" for a bound that is not whole seconds.
QString durationText(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return QStringLiteral("%1 s").arg(duration.count() / 1000);
    return QStringLiteral("%1 ms").arg(duration.count());
}

// A setting echoed in an error line: one line, bounded, no password.
QString shownValue(const QString &text)
{
    const QUrl url(text);
    QString shown = url.isValid() && !url.password().isEmpty() ? url.toDisplayString(QUrl::RemovePassword) : text;
    for (QChar &c : shown) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char('?');
    }
    if (shown.size() > 200)
        shown = shown.left(200) + QStringLiteral("...");
    return shown;
}

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// A header value cannot hold line breaks or other control characters: such a
// key would split the request (or be cut short) instead of being sent as is.
bool fitsInHeader(const QString &value)
{
    for (QChar c : value) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t') || u == 0x7f)
            return false;
    }
    return true;
}

// Strict UTF-8: text holding a lone surrogate has no faithful encoding.
std::optional<std::string> utf8(const QString &text)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const QByteArray bytes = encoder.encode(text);
    if (encoder.hasError())
        return std::nullopt;
    return bytes.toStdString();
}

// Internet date-time in UTC with whole seconds: "2026-12-17T06:07:08Z".
std::optional<QString> timestampText(const QDateTime &timestamp)
{
    if (!timestamp.isValid())
        return std::nullopt;
    const QDateTime utc = timestamp.toUTC();
    const int year = utc.date().year();
    if (year < 0 || year > 9999)
        return std::nullopt;
    return utc.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// The member `name` of a reply object as text; absent (with `problem` set) when
// it is missing or not a JSON string.
std::optional<QString> stringMember(const nlohmann::json &object, const char *name, QString &problem)
{
    const auto found = object.find(name);
    if (found == object.end()) {
        problem = QStringLiteral("the reply has no \"%1\" member").arg(QLatin1String(name));
        return std::nullopt;
    }
    if (!found->is_string()) {
        problem = QStringLiteral("the reply's \"%1\" member is not a string").arg(QLatin1String(name));
        return std::nullopt;
    }
    return QString::fromStdString(found->get<std::string>());
}

// The reply body as a JSON object, or the decoding failure.
std::variant<nlohmann::json, PelloraFailure> replyObject(const QByteArray &body, bool tooLarge)
{
    if (tooLarge) {
        return PelloraFailure::decoding(
            QStringLiteral("the reply is larger than %1 bytes").arg(PelloraService::maxReplyBytes));
    }
    nlohmann::json parsed = nlohmann::json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (parsed.is_discarded())
        return PelloraFailure::decoding(QStringLiteral("the reply is not valid JSON"));
    if (!parsed.is_object())
        return PelloraFailure::decoding(QStringLiteral("the reply is not a JSON object"));
    return parsed;
}

} // namespace

// What came back for one request: a failure before any usable HTTP status, or
// the status and (up to the cap) the body.
struct PelloraService::Reply {
    std::optional<PelloraFailure> failure;
    int status = 0;
    QByteArray body;
    bool bodyTooLarge = false;
};

Result<QUrl> PelloraService::checkBaseURL(const QString &text)
{
    if (text.isEmpty())
        return Result<QUrl>::failure(QStringLiteral("it is empty"));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return Result<QUrl>::failure(QStringLiteral("it is not a valid URL"));
    if (url.isRelative() || url.host().isEmpty())
        return Result<QUrl>::failure(QStringLiteral("it is not an absolute URL with a host"));
    if (!url.userInfo().isEmpty())
        return Result<QUrl>::failure(QStringLiteral("it must not hold a user name or password"));
    if (url.hasQuery() || url.hasFragment())
        return Result<QUrl>::failure(QStringLiteral("it must not have a query or a fragment"));
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https"))
        return Result<QUrl>::success(url);
    if (scheme == QLatin1String("http")) {
        if (isLoopbackHost(url.host()))
            return Result<QUrl>::success(url);
        return Result<QUrl>::failure(
            QStringLiteral("plain http is accepted only for a loopback host; use https so the API key is not sent in the clear"));
    }
    return Result<QUrl>::failure(QStringLiteral("it must be an https URL"));
}

Result<QUrl> PelloraService::configuredBaseURL()
{
    QString text;
    QString source;
    const QString fromEnvironment = qEnvironmentVariable(baseURLEnvironmentVariable);
    if (!fromEnvironment.isEmpty()) {
        text = fromEnvironment;
        source = QStringLiteral("environment variable %1").arg(QLatin1String(baseURLEnvironmentVariable));
    } else if (const auto stored = UserDefaults::value(QString::fromLatin1(baseURLKey))) {
        source = QStringLiteral("setting %1").arg(QLatin1String(baseURLKey));
        if (stored->typeId() != QMetaType::QString && stored->typeId() != QMetaType::QByteArray)
            return Result<QUrl>::failure(QStringLiteral("Pellora base URL from %1 is not usable: it is not a text").arg(source));
        text = stored->toString();
    } else {
        text = QString::fromLatin1(defaultBaseURL);
        source = QStringLiteral("the default");
    }
    Result<QUrl> checked = checkBaseURL(text);
    if (!checked)
        return Result<QUrl>::failure(
            QStringLiteral("Pellora base URL \"%1\" from %2 is not usable: %3").arg(shownValue(text), source, checked.error()));
    return checked;
}

Result<std::shared_ptr<PelloraService>> PelloraService::create(AppState &appState)
{
    Result<QUrl> baseURL = configuredBaseURL();
    if (!baseURL)
        return Result<std::shared_ptr<PelloraService>>::failure(baseURL.error());
    return Result<std::shared_ptr<PelloraService>>::success(std::make_shared<PelloraService>(appState, baseURL.value()));
}

PelloraService::PelloraService(AppState &appState, QUrl baseURL)
    : m_appState(appState)
    , m_baseURL(std::move(baseURL))
    , m_network(std::make_unique<QNetworkAccessManager>())
    , m_context(std::make_unique<QObject>())
{
    m_recheckTimer = new QTimer(m_context.get());
    m_recheckTimer->setSingleShot(true);
    QObject::connect(m_recheckTimer, &QTimer::timeout, m_context.get(), [this] { checkHeldKey(); });
    // Redirects are not followed: the bearer key must not go to wherever a
    // reply points, and only a 200 from the service itself is a success.
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

PelloraService::~PelloraService()
{
    m_alive.reset();
}

QUrl PelloraService::endpoint(const QString &path) const
{
    QUrl url = m_baseURL;
    QString basePath = url.path(QUrl::FullyEncoded);
    while (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    url.setPath(basePath + QLatin1Char('/') + path, QUrl::TolerantMode);
    return url;
}

void PelloraService::restoreSavedKey()
{
    // The keyring may be slow to start or not answer at all: the launch goes
    // on at once, and the key is taken whenever the keyring answers, even
    // long after the launch has stopped waiting for it.
    const quint64 generation = m_keyGeneration;
    auto arrived = std::make_shared<bool>(false);
    m_restoringKey = true;
    QFuture<std::optional<QString>> loading = loadAPIKeyFromKeychainAsync();
    loading.then(m_context.get(), [this, arrived, generation](std::optional<QString> saved) {
        *arrived = true;
        m_restoringKey = false;
        savedKeyLoaded(std::move(saved), generation);
    });
    QTimer::singleShot(m_keyLoadLimit, m_context.get(), [this, arrived] {
        if (*arrived)
            return;
        m_restoringKey = false;
        logLine(QStringLiteral("[PelloraService] the keyring has not answered within %1 \u2014 the saved API key is "
                               "used when it does")
                    .arg(durationText(m_keyLoadLimit)));
    });
}

void PelloraService::savedKeyLoaded(std::optional<QString> saved, quint64 generation)
{
    // A connect or disconnect made while the keyring was being read wins.
    if (!saved || generation != m_keyGeneration)
        return;
    m_apiKey = saved;
    m_nextRecheckDelay = m_recheckFirstDelay;
    checkHeldKey();
}

bool PelloraService::isAccountPending() const
{
    return m_apiKey.has_value() && !m_appState.pelloraConnected() && (m_checkingKey || m_serviceUnreachable);
}

void PelloraService::recheckAccount()
{
    if (isAccountPending())
        checkHeldKey();
}

void PelloraService::whenAccountConfirmed(std::function<bool()> listener)
{
    m_confirmedListeners.push_back(std::move(listener));
}

void PelloraService::checkHeldKey()
{
    if (m_checkingKey || !m_apiKey || m_appState.pelloraConnected())
        return;
    m_recheckTimer->stop();
    m_checkingKey = true;
    // Runs on its own from here.
    checkKey(*m_apiKey, m_keyGeneration);
}

QCoro::Task<void> PelloraService::checkKey(QString key, quint64 generation)
{
    std::weak_ptr<bool> alive = m_alive;
    QCoro::Task<PelloraResult<MeResponse>> asking = fetchMe(key);
    PelloraResult<MeResponse> me = co_await asking;
    if (alive.expired())
        co_return;
    m_checkingKey = false;
    // A connect or disconnect made while the check was in flight wins: the
    // account state describes the key held now, not the one checked here.
    if (generation != m_keyGeneration || m_apiKey != key)
        co_return;
    if (!me) {
        // The service could not be reached (no network yet, say): ask again
        // later. A key the service answered against stays unconfirmed, and
        // is not asked about again.
        m_serviceUnreachable = me.failure().kind() == PelloraFailure::Kind::transfer;
        if (m_serviceUnreachable) {
            m_recheckTimer->start(m_nextRecheckDelay);
            m_nextRecheckDelay = std::min(m_nextRecheckDelay * 2, m_recheckMaxDelay);
        }
        co_return;
    }
    m_serviceUnreachable = false;
    m_appState.setPelloraConnected(true);
    m_appState.setPelloraUsername(me.value().username);
    // A listener may add listeners or end this service: call a copy, and keep
    // those that want more.
    std::vector<std::function<bool()>> listeners = std::move(m_confirmedListeners);
    m_confirmedListeners.clear();
    std::vector<std::function<bool()>> keep;
    for (std::function<bool()> &listener : listeners) {
        if (listener())
            keep.push_back(std::move(listener));
        if (alive.expired())
            co_return;
    }
    m_confirmedListeners.insert(m_confirmedListeners.begin(), std::make_move_iterator(keep.begin()),
                                std::make_move_iterator(keep.end()));
}

void PelloraService::forgetKeyCheck()
{
    ++m_keyGeneration;
    m_recheckTimer->stop();
    m_serviceUnreachable = false;
}

QCoro::Task<PelloraResult<MeResponse>> PelloraService::fetchMe(QString key)
{
    const Reply reply = co_await send(QByteArrayLiteral("GET"), kMePath, key, std::nullopt);
    if (reply.failure)
        co_return *reply.failure;
    if (reply.status != 200)
        co_return PelloraError::unauthorized;
    auto object = replyObject(reply.body, reply.bodyTooLarge);
    if (auto *failure = std::get_if<PelloraFailure>(&object))
        co_return *failure;
    const nlohmann::json &json = std::get<nlohmann::json>(object);
    QString problem;
    std::optional<QString> username = stringMember(json, "username", problem);
    if (!username)
        co_return PelloraFailure::decoding(problem);
    std::optional<QString> email = stringMember(json, "email", problem);
    if (!email)
        co_return PelloraFailure::decoding(problem);
    co_return MeResponse{*username, *email};
}

QCoro::Task<PelloraResult<void>> PelloraService::connect(QString key)
{
    std::weak_ptr<bool> alive = m_alive;
    PelloraResult<MeResponse> me = co_await fetchMe(key);
    if (!me)
        co_return me.failure();
    if (alive.expired())
        co_return PelloraFailure::transfer(QNetworkReply::OperationCanceledError, QStringLiteral("the account service was shut down"));
    // A key the keyring will not keep would be gone at the next login: the
    // account stays as it was, and the caller says why.
    if (!saveAPIKeyToKeychain(key))
        co_return PelloraFailure::keyring(QStringLiteral("the keyring did not store the API key"));
    forgetKeyCheck();
    m_apiKey = key;
    m_appState.setPelloraConnected(true);
    m_appState.setPelloraUsername(me.value().username);
    co_return PelloraResult<void>();
}

void PelloraService::disconnect()
{
    deleteAPIKeyFromKeychain();
    forgetKeyCheck();
    m_apiKey.reset();
    m_appState.setPelloraConnected(false);
    m_appState.setPelloraUsername(std::nullopt);
}

QCoro::Task<PelloraResult<QString>> PelloraService::capture(QString text, QDateTime timestamp)
{
    if (!m_apiKey)
        co_return PelloraError::notConnected;
    const QString key = *m_apiKey;
    const std::optional<std::string> textUtf8 = utf8(text);
    if (!textUtf8)
        co_return PelloraFailure::encoding(QStringLiteral("the text is not valid Unicode"));
    const std::optional<QString> when = timestampText(timestamp);
    if (!when)
        co_return PelloraFailure::encoding(QStringLiteral("the timestamp is not a date-time between the years 0 and 9999"));
    nlohmann::ordered_json request;
    request["text"] = *textUtf8;
    request["timestamp"] = when->toStdString();
    const std::string body = request.dump();

    const Reply reply = co_await send(QByteArrayLiteral("POST"), kCapturePath, key, QByteArray::fromStdString(body));
    if (reply.failure)
        co_return *reply.failure;
    if (reply.status != 200)
        co_return PelloraError::serverError;
    auto object = replyObject(reply.body, reply.bodyTooLarge);
    if (auto *failure = std::get_if<PelloraFailure>(&object))
        co_return *failure;
    QString problem;
    std::optional<QString> noteId = stringMember(std::get<nlohmann::json>(object), "noteId", problem);
    if (!noteId)
        co_return PelloraFailure::decoding(problem);
    co_return *noteId;
}

QCoro::Task<PelloraResult<void>> PelloraService::deleteNote(QString noteId)
{
    if (!m_apiKey)
        co_return PelloraError::notConnected;
    const QString key = *m_apiKey;
    const std::optional<std::string> idUtf8 = utf8(noteId);
    if (!idUtf8)
        co_return PelloraFailure::encoding(QStringLiteral("the note id is not valid Unicode"));
    nlohmann::ordered_json request;
    request["noteId"] = *idUtf8;
    const std::string body = request.dump();

    const Reply reply = co_await send(QByteArrayLiteral("DELETE"), kCapturePath, key, QByteArray::fromStdString(body));
    if (reply.failure)
        co_return *reply.failure;
    if (reply.status != 200)
        co_return PelloraError::serverError;
    co_return PelloraResult<void>();
}

bool PelloraService::isAccountReady() const
{
    return m_apiKey.has_value() && m_appState.pelloraConnected();
}

QCoro::Task<PelloraService::Reply> PelloraService::send(QByteArray method, QString path, QString key,
                                                        std::optional<QByteArray> body)
{
    Reply result;
    if (!fitsInHeader(key)) {
        result.failure = PelloraFailure::encoding(QStringLiteral("the API key holds a line break or another control character"));
        co_return result;
    }

    QNetworkRequest request(endpoint(path));
    request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + key.toUtf8());
    QPointer<QNetworkReply> reply;
    if (body) {
        request.setRawHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
        reply = m_network->sendCustomRequest(request, method, *body);
    } else {
        reply = m_network->get(request);
    }

    // Everything below lives in this frame; `guard` ends the connections with it.
    // The reply is aborted from a queued call, so this coroutine never resumes
    // (and ends its frame) inside a signal of an object the frame owns.
    QObject guard;
    bool timedOut = false;
    // Queued on `guard`: dropped when the frame has ended in the meantime.
    auto abortSoon = [&](bool *flag) {
        QMetaObject::invokeMethod(
            &guard,
            [reply, flag] {
                if (!reply || reply->isFinished())
                    return;
                *flag = true;
                reply->abort();
            },
            Qt::QueuedConnection);
    };
    bool abortQueued = false;
    auto drain = [&] {
        const qint64 room = maxReplyBytes - result.body.size();
        if (room > 0)
            result.body += reply->read(room);
        if (reply->bytesAvailable() == 0)
            return;
        if (reply->isFinished()) {
            result.bodyTooLarge = true;
        } else if (!abortQueued) {
            abortQueued = true;
            abortSoon(&result.bodyTooLarge);
        }
    };
    // The network layer itself buffers no more than the cap.
    reply->setReadBufferSize(maxReplyBytes);
    QObject::connect(reply, &QNetworkReply::readyRead, &guard, drain);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &guard, [&] { abortSoon(&timedOut); });
    const std::chrono::milliseconds timeout = m_timeout;
    deadline.start(timeout);

    co_await qCoro(reply.data()).waitForFinished();
    deadline.stop();
    if (!reply) {
        result.failure = PelloraFailure::transfer(QNetworkReply::OperationCanceledError, QStringLiteral("the request was cancelled"));
        co_return result;
    }
    if (reply->isOpen())
        drain();

    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Codes 1-199 are failures of the connection or the proxy; the others come
    // from an HTTP reply that arrived.
    const bool connectionFailed = error > QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
    if (timedOut) {
        result.failure = PelloraFailure::transfer(
            QNetworkReply::TimeoutError,
            QStringLiteral("the Pellora service did not answer within %1").arg(durationText(timeout)));
    } else if (connectionFailed && !result.bodyTooLarge) {
        result.failure = PelloraFailure::transfer(error, reply->errorString());
    } else if (!status.isValid()) {
        result.failure = PelloraFailure(PelloraError::invalidResponse);
    } else {
        result.status = status.toInt();
    }
    reply->deleteLater();
    co_return result;
}
