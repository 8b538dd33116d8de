/*
 * Performs one blocking GET per call on a QNetworkAccessManager created for that call, running a
 * local QEventLoop until the reply finishes, and follows redirects itself. Each hop builds a fresh
 * request and attaches the bearer token only when the current URL has the endpoint's origin. A
 * pump drains the reply, either into the caller's StreamSink or into a capped body. Transport
 * errors and short bodies become flags on HttpResponse rather than exceptions. Only a missing
 * QCoreApplication, refused redirects, too many hops and sink exceptions escape as throws.
 */
#include "Http.h"

#include "hub/HubError.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <fmt/format.h>

namespace hub::detail {
namespace {

// The loop below runs at most 11 requests: the first plus 10 followed redirects.
constexpr int kMaxRedirects = 10;

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme() == QLatin1String("https") ? 443 : 80) == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}

// Keys are lower-cased, so lookups elsewhere use lower-case names; when a header name appears
// twice, the later pair overwrites the earlier.
std::map<std::string, std::string> headersOf(const QNetworkReply &reply)
{
    std::map<std::string, std::string> out;
    for (const auto &[name, value] : reply.rawHeaderPairs())
        out[name.toLower().toStdString()] = value.toStdString();
    return out;
}

} // namespace

// Holds settings only; each get() builds its own network manager, request and event loop.
Http::Http(std::string endpoint, std::optional<std::string> token, std::chrono::milliseconds timeout)
    : m_endpoint(std::move(endpoint))
    , m_token(std::move(token))
    , m_timeout(timeout)
{
}

HttpResponse Http::get(const std::string &url, std::optional<uint64_t> rangeStart, const StreamSink *sink,
                       std::size_t maxBody) const
{
    // Qt's networking needs an application object to deliver its events, so the call fails here as
    // a Network error when there is none.
    if (!QCoreApplication::instance())
        throw HubError(HubError::Kind::Network, "The hub client needs a QCoreApplication in the process.");
    const QUrl endpoint(QString::fromStdString(m_endpoint));
    // A manager per call belongs to the calling thread, which lets get() run on any worker thread.
    QNetworkAccessManager nam;
    QUrl current(QString::fromStdString(url));

    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        QNetworkRequest request(current);
        // With the manual policy Qt hands back each 3xx answer unchanged, so the origin and scheme
        // checks below run on every hop.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        // Qt's transfer timeout counts time without any bytes moving, not the total duration,
        // which matches ClientOptions::transferTimeout.
        request.setTransferTimeout(static_cast<int>(m_timeout.count()));
        request.setRawHeader("User-Agent", "pellora-hub/1");
        // Bytes as stored: no transparent decompression, so sizes and ranges hold.
        request.setRawHeader("Accept-Encoding", "identity");
        // Decided again on every hop: a redirect to another host gets no Authorization header.
        if (m_token && !m_token->empty() && sameOrigin(current, endpoint))
            request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(*m_token));
        // A start of 0 sends no Range header, so the server answers with the whole file.
        if (rangeStart && *rangeStart > 0)
            request.setRawHeader("Range", QByteArray::fromStdString(fmt::format("bytes={}-", *rangeStart)));

        QNetworkReply *reply = nam.get(request);
        reply->setReadBufferSize(1 << 20); // bounded memory: Qt pauses the socket when full

        HttpResponse response;
        std::exception_ptr sinkError;
        // decided turns true once a status code exists and the sink has had its single chance to
        // accept; streaming keeps that answer for every later chunk.
        bool decided = false, streaming = false;
        // Runs on each readyRead and once more after the loop, so it must be repeatable. It stops
        // at once after a sink error and does nothing until Qt reports a status.
        auto pump = [&] {
            if (sinkError)
                return;
            if (!decided) {
                const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                if (!code.isValid())
                    return;
                decided = true;
                response.status = code.toInt();
                const bool redirect = response.status >= 300 && response.status < 400;
                try {
                    // Redirect answers never reach the sink; their bodies land in response.body
                    // and are dropped when the loop moves to the next hop.
                    streaming = sink && !redirect && sink->accept(response.status, headersOf(*reply));
                } catch (...) {
                    sinkError = std::current_exception();
                    reply->abort();
                    return;
                }
            }
            while (reply->bytesAvailable() > 0) {
                const QByteArray chunk = reply->read(256 * 1024);
                if (chunk.isEmpty())
                    break;
                if (streaming) {
                    try {
                        sink->onData(chunk.constData(), static_cast<std::size_t>(chunk.size()));
                        response.streamedBytes += static_cast<uint64_t>(chunk.size());
                    } catch (...) {
                        sinkError = std::current_exception();
                        reply->abort();
                        return;
                    }
                } else if (response.body.size() < maxBody) {
                    response.body.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
                }
            }
        };
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, pump);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A reply that already finished would not emit finished again, so the loop is entered only
        // while it is still running.
        if (!reply->isFinished())
            loop.exec();
        // Collects bytes that arrived between the last readyRead and finished, and sets the status
        // for replies that never emitted readyRead.
        pump();
        if (sinkError) {
            delete reply;
            std::rethrow_exception(sinkError);
        }
        if (!decided) {
            const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            response.status = code.isValid() ? code.toInt() : 0;
        }
        response.headers = headersOf(*reply);
        const auto error = reply->error();
        // HTTP error answers such as 404 are not counted as transport failures; the caller judges
        // those from status.
        if (error != QNetworkReply::NoError && (error < QNetworkReply::ContentAccessDenied || error == QNetworkReply::ProtocolFailure)) {
            // Transport-level failure (below the HTTP status errors in Qt's numbering).
            response.transportFailed = true;
            response.transportError = reply->errorString().toStdString();
        }
        if (!response.transportFailed && response.status >= 200 && response.status < 300) {
            // A body shorter than announced is a cut connection, even when Qt
            // saw the close as the regular end of the answer.
            bool ok = false;
            // Example: Content-Length 1000 with 600 bytes received sets transportFailed. transfer
            // then treats that like a cut connection and resumes from byte 600. For a ranged
            // answer, Content-Length is the length of the part, which is what streamedBytes
            // counts.
            const qulonglong announced = reply->rawHeader("Content-Length").toULongLong(&ok);
            const uint64_t received = response.streamedBytes + (streaming ? 0 : response.body.size());
            if (ok && received < announced) {
                response.transportFailed = true;
                response.transportError = fmt::format("the connection closed after {} of {} bytes", received, announced);
            }
        }
        // Read before the reply is deleted. A missing Location header gives an empty, invalid URL,
        // so that 3xx is returned to the caller rather than followed.
        const QUrl location = QUrl(QString::fromUtf8(reply->rawHeader("Location")));
        delete reply;

        if (!response.transportFailed && response.status >= 300 && response.status < 400 && location.isValid()) {
            // Relative Location values such as "/path" are resolved against the URL just
            // requested.
            const QUrl next = current.resolved(location);
            // A redirect from https to http throws. An http endpoint may still redirect to http or
            // https.
            if (current.scheme() == QLatin1String("https") && next.scheme() != QLatin1String("https"))
                throw HubError(HubError::Kind::Network,
                               fmt::format("The model hub redirected from https to {}; the download was refused.",
                                           next.scheme().toStdString()));
            if (next.scheme() != QLatin1String("https") && next.scheme() != QLatin1String("http"))
                throw HubError(HubError::Kind::Network, "The model hub redirected to a URL that is not http(s).");
            // The next hop reuses the range and sink, and decides the token again for the new
            // origin.
            current = next;
            continue;
        }
        if (response.body.size() > maxBody)
            response.body.resize(maxBody);
        return response;
    }
    // Reached only when the 11th request still answers with a redirect.
    throw HubError(HubError::Kind::Network, fmt::format("The model hub redirected more than {} times.", kMaxRedirects));
}

} // namespace hub::detail
