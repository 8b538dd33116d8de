#pragma once

#include "PelloraError.h"
#include "Result.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppState;
class QNetworkAccessManager;
class QObject;
class QTimer;

// The reply to "who owns this key".
struct MeResponse {
    QString username;
    QString email;
};

// Client of the Pellora web service: holds the account's API key, checks a key,
// saves a dictation as a note and deletes a note, and publishes the account
// state (AppState::pelloraConnected, AppState::pelloraUsername).
//
// Main thread only. The asynchronous calls resume on the main thread; each makes
// at most one request, never retries and writes nothing to the log (the one
// line of the service is restoreSavedKey's, for a keyring that is late). One
// instance lives for the whole process and must outlive every call still in
// flight.
class PelloraService {
public:
    // Where the base URL comes from: the environment variable wins over the
    // user-defaults key, which wins over the shipped default (a reserved name
    // that never resolves, so no key goes anywhere nobody chose).
    static constexpr const char *baseURLKey = "pelloraBaseURL";
    static constexpr const char *baseURLEnvironmentVariable = "PELLORA_BASE_URL";
    static constexpr const char *defaultBaseURL = "https://pellora.invalid/";

    // How the service's API keys begin; the key field shows it as its placeholder.
    static constexpr const char *apiKeyPrefix = "pellora_";

    static constexpr std::chrono::seconds requestTimeout{60};
    // The saved key is given up on when the keyring has not answered by then.
    static constexpr std::chrono::seconds savedKeyLoadLimit{7};
    // A launch check that could not reach the service is made again after
    // this long, the wait doubling each time up to recheckMaxDelay.
    static constexpr std::chrono::seconds recheckFirstDelay{5};
    static constexpr std::chrono::seconds recheckMaxDelay{60};
    // Reply bodies longer than this are not read.
    static constexpr qint64 maxReplyBytes = 1 << 20;

    // The configured base URL, checked; else a one-line reason naming where the
    // bad value came from.
    static Result<QUrl> configuredBaseURL();
    // `text` as a base URL: absolute, https, or http only to a loopback host
    // (127.0.0.0/8, ::1, localhost), with a host and without user name,
    // password or fragment. Else a one-line reason.
    static Result<QUrl> checkBaseURL(const QString &text);
    // The service with the configured base URL, or the reason it cannot be made.
    static Result<std::shared_ptr<PelloraService>> create(AppState &appState);

    // `baseURL` as checkBaseURL accepts it.
    PelloraService(AppState &appState, QUrl baseURL);
    ~PelloraService();
    PelloraService(const PelloraService &) = delete;
    PelloraService &operator=(const PelloraService &) = delete;

    const QUrl &baseURL() const { return m_baseURL; }
    const std::optional<QString> &apiKey() const { return m_apiKey; }

    // Starts loading the saved key and returns at once. When the keyring
    // answers with a key, and no connect or disconnect came first, the key
    // becomes apiKey and is checked with the service; a keyring that has not
    // answered within savedKeyLoadLimit is named in one log line, and its key
    // is taken whenever it comes. A key the service confirms marks the account
    // connected; a rejected key changes nothing and says nothing. A check that
    // could not reach the service is made again later (recheckFirstDelay,
    // doubling) for as long as that key is held and the account is not
    // connected.
    void restoreSavedKey();
    // True while the launch waits for the saved key: until the keyring has
    // answered or savedKeyLoadLimit has passed.
    bool isRestoringKey() const { return m_restoringKey; }

    // A key is held and not confirmed, but not rejected either: its check is
    // under way, or could not reach the service and is due again.
    bool isAccountPending() const;
    // While the account is pending: checks the held key now, unless a check is
    // under way already. Returns at once.
    void recheckAccount();
    // `listener` is called on the main thread each time a check of the held
    // key marks the account connected; it is called again later as long as it
    // returns true.
    void whenAccountConfirmed(std::function<bool()> listener);

    // Asks the service who owns `key` (apiKey is not read). Any status other
    // than 200 is `unauthorized`.
    QCoro::Task<PelloraResult<MeResponse>> fetchMe(QString key);

    // Checks `key`; on success stores it in the keyring, makes it apiKey and
    // marks the account connected. A key the keyring does not store fails
    // with Kind::keyring (after one more try over a new connection to the
    // keyring). On failure nothing changes.
    QCoro::Task<PelloraResult<void>> connect(QString key);

    // Forgets the key here and in the keyring and marks the account disconnected.
    // Sends nothing.
    void disconnect();

    // Saves `text` as a note with `timestamp` (sent in UTC, whole seconds);
    // returns the new note's id. notConnected without apiKey, serverError for
    // any status other than 200.
    QCoro::Task<PelloraResult<QString>> capture(QString text, QDateTime timestamp);

    // Deletes the note `noteId`. notConnected without apiKey, serverError for
    // any status other than 200; the reply body is not read.
    QCoro::Task<PelloraResult<void>> deleteNote(QString noteId);

    // apiKey is present and AppState::pelloraConnected is true.
    bool isAccountReady() const;

    // Tests shorten the time-outs; the application keeps the defaults above.
    void setRequestTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    void setSavedKeyLoadLimit(std::chrono::milliseconds limit) { m_keyLoadLimit = limit; }
    void setRecheckDelays(std::chrono::milliseconds first, std::chrono::milliseconds max)
    {
        m_recheckFirstDelay = first;
        m_recheckMaxDelay = max;
    }

    // The request URL for `path`: the base URL's path and `path` joined by
    // exactly one slash.
    QUrl endpoint(const QString &path) const;

private:
    struct Reply;
    QCoro::Task<Reply> send(QByteArray method, QString path, QString key, std::optional<QByteArray> body);
    void savedKeyLoaded(std::optional<QString> saved, quint64 generation);
    // Checks apiKey with the service unless a check is under way or the
    // account is connected.
    void checkHeldKey();
    QCoro::Task<void> checkKey(QString key, quint64 generation);
    // After a connect or disconnect: no check of an earlier key counts.
    void forgetKeyCheck();

    AppState &m_appState;
    std::optional<QString> m_apiKey;
    QUrl m_baseURL;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::chrono::milliseconds m_timeout = requestTimeout;
    std::chrono::milliseconds m_keyLoadLimit = savedKeyLoadLimit;
    std::chrono::milliseconds m_recheckFirstDelay = recheckFirstDelay;
    std::chrono::milliseconds m_recheckMaxDelay = recheckMaxDelay;
    // Counts connects and disconnects: a key load or check started before one
    // of them no longer speaks for the account.
    quint64 m_keyGeneration = 0;
    bool m_restoringKey = false;
    bool m_checkingKey = false;
    // The last check of the held key could not reach the service.
    bool m_serviceUnreachable = false;
    std::chrono::milliseconds m_nextRecheckDelay = recheckFirstDelay;
    QTimer *m_recheckTimer = nullptr; // a child of m_context
    std::vector<std::function<bool()>> m_confirmedListeners;
    // Timers and continuations of this service run in its context and end with it.
    std::unique_ptr<QObject> m_context;
    // Shared with calls in flight, so a call never touches a destroyed service.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
