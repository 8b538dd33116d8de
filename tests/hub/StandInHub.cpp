/*
 * Serves HTTP on a loopback port from its own thread: each connection's request head is parsed
 * into a Request, answer() decides the Response while holding the mutex, and the reply is written
 * with "Connection: close". answer() logs every request, serves a JSON listing for the
 * repository's revision path, and sends resolve and /cdn/ paths to serveContent(). serveContent()
 * applies per-file error statuses, a start offset from the Range header, and the cut and stall
 * counters. The setters take the same mutex, so the test thread can change the hub's behaviour
 * between or during requests.
 */
#include "StandInHub.h"

#include <QCryptographicHash>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace {

// Lowercase hex SHA-256. It is the ETag of lfs files, and the listed sha256 when a File gives
// none.
std::string sha256Hex(const std::string &data)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256).toHex().toStdString();
}

// Codes outside the table read "Status", so the status line stays well formed for any code a test
// passes to setFileStatus or setListingStatus.
const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

StandInHub::StandInHub()
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("stand-in-hub"));
    m_context = new QObject;
    // The context and its children (server, sockets) belong to the hub's thread, so their slots
    // run there and not on the test's thread.
    m_context->moveToThread(m_thread);
    m_thread->start();
    // Blocking, so m_port is set before the constructor returns; endpoint() and port() rely on
    // that. Port 0 lets the system pick a free port.
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            auto *server = new QTcpServer(m_context);
            server->listen(QHostAddress::LocalHost, 0);
            m_port = server->serverPort();
            QObject::connect(server, &QTcpServer::newConnection, m_context, [this, server] {
                // One newConnection signal can stand for several queued connections, so all of
                // them are taken.
                while (QTcpSocket *socket = server->nextPendingConnection()) {
                    // Each connection gets its own buffer, which collects partial reads until the
                    // blank line that ends the head arrives.
                    auto buffer = std::make_shared<QByteArray>();
                    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                        buffer->append(socket->readAll());
                        const int end = buffer->indexOf("\r\n\r\n");
                        if (end < 0)
                            return;
                        // Only the head is read; any request body is ignored. Header names are
                        // lowercased, so header("range") matches "Range" in any case.
                        const QList<QByteArray> lines = buffer->left(end).split('\n');
                        buffer->clear();
                        Request request;
                        // "GET /a?b HTTP/1.1" gives the path "/a?b", with the query still in it.
                        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                        request.path = first.value(1).toStdString();
                        for (int i = 1; i < lines.size(); ++i) {
                            const QByteArray line = lines[i].trimmed();
                            const int colon = line.indexOf(':');
                            if (colon > 0)
                                request.headers[line.left(colon).trimmed().toLower().toStdString()] =
                                    line.mid(colon + 1).trimmed().toStdString();
                        }
                        const Response response = answer(request);
                        if (response.silent)
                            return;
                        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " + reason(response.status) + "\r\n";
                        for (const auto &[k, v] : response.headers)
                            head += QByteArray::fromStdString(k) + ": " + QByteArray::fromStdString(v) + "\r\n";
                        // Content-Length is always the full body size, even when cut. With a
                        // 700-byte body cut at 350, the header promises 700 but 350 arrive, so the
                        // client sees a short transfer.
                        head += "Content-Length: " + QByteArray::number(static_cast<qulonglong>(response.body.size())) + "\r\n";
                        head += "Connection: close\r\n\r\n";
                        socket->write(head);
                        const std::size_t n = response.cutAt ? std::min(*response.cutAt, response.body.size()) : response.body.size();
                        socket->write(response.body.data(), static_cast<qint64>(n));
                        if (!response.stall)
                            socket->disconnectFromHost(); // sends what is buffered, then closes
                    });
                }
            });
        },
        Qt::BlockingQueuedConnection);
}

StandInHub::~StandInHub()
{
    // The context is deleted on its own thread, which also deletes the server and the open
    // sockets, before the thread's loop is stopped.
    QMetaObject::invokeMethod(m_context, [this] { delete m_context; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

std::string StandInHub::endpoint() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void StandInHub::setRepo(const std::string &id, const std::string &commit, std::vector<File> files)
{
    std::lock_guard lock(m_mutex);
    m_repo = id;
    m_commit = commit;
    m_files = std::move(files);
}

void StandInHub::setFiles(std::vector<File> files)
{
    std::lock_guard lock(m_mutex);
    m_files = std::move(files);
}

void StandInHub::addListedName(const std::string &name)
{
    std::lock_guard lock(m_mutex);
    m_extraNames.push_back(name);
}

void StandInHub::setListingStatus(int status, const std::string &errorCode)
{
    std::lock_guard lock(m_mutex);
    m_listingStatus = status;
    m_listingErrorCode = errorCode;
}

void StandInHub::setListingBody(const std::string &body)
{
    std::lock_guard lock(m_mutex);
    m_listingBody = body;
}

void StandInHub::setFileStatus(const std::string &path, int status)
{
    std::lock_guard lock(m_mutex);
    m_fileStatus[path] = status;
}

void StandInHub::cutFile(const std::string &path, int times)
{
    std::lock_guard lock(m_mutex);
    m_cuts[path] = times;
}

void StandInHub::stallFile(const std::string &path, int times, bool beforeTheAnswer)
{
    std::lock_guard lock(m_mutex);
    m_stalls[path] = times;
    m_stallBeforeAnswer = beforeTheAnswer;
}

void StandInHub::setRedirect(bool enabled, bool toOtherHost)
{
    std::lock_guard lock(m_mutex);
    m_redirect = enabled;
    m_redirectOtherHost = toOtherHost;
}

std::vector<StandInHub::Request> StandInHub::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<StandInHub::Request> StandInHub::fileRequests() const
{
    std::vector<Request> out;
    for (const auto &r : requests())
        if (r.path.rfind("/api/", 0) != 0)
            out.push_back(r);
    return out;
}

void StandInHub::clearRequests()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

StandInHub::Response StandInHub::answer(const Request &request)
{
    std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
    // Matching uses the percent-decoded path. The log keeps the raw path.
    const std::string path = QUrl::fromPercentEncoding(QByteArray::fromStdString(request.path)).toStdString();
    Response r;

    const std::string api = "/api/models/" + m_repo + "/revision/";
    // Any listing path for a repository other than m_repo gets 401 with RepoNotFound.
    if (path.rfind("/api/models/", 0) == 0) {
        if (path.rfind(api, 0) != 0) {
            r.status = 401;
            r.headers["X-Error-Code"] = "RepoNotFound";
            return r;
        }
        // The revision runs up to '?' or the end. With no '?', find gives npos, and substr takes
        // the rest of the path.
        const std::string revision = path.substr(api.size(), path.find('?') - api.size());
        // A forced listing status is checked before the revision, so it wins even for an unknown
        // revision.
        if (m_listingStatus != 200) {
            r.status = m_listingStatus;
            if (!m_listingErrorCode.empty())
                r.headers["X-Error-Code"] = m_listingErrorCode;
            return r;
        }
        if (revision != "main" && revision != m_commit) {
            r.status = 404;
            r.headers["X-Error-Code"] = "RevisionNotFound";
            return r;
        }
        // The override body goes out with status 200 and no Content-Type.
        if (m_listingBody) {
            r.body = *m_listingBody;
            return r;
        }
        nlohmann::json siblings = nlohmann::json::array();
        for (const auto &f : m_files) {
            // The entry and its lfs block share this size, so a listedSize override makes both
            // disagree with the content served.
            const uint64_t size = f.listedSize.value_or(f.content.size());
            nlohmann::json s = {{"rfilename", f.path}, {"size", size}, {"blobId", f.blobId}};
            if (f.lfs)
                s["lfs"] = {{"sha256", f.listedSha.value_or(sha256Hex(f.content))}, {"size", size}, {"pointerSize", 134}};
            siblings.push_back(s);
        }
        // Extra names have no File behind them, so fetching one ends in 404 EntryNotFound.
        for (const auto &n : m_extraNames)
            siblings.push_back({{"rfilename", n}, {"size", 4}});
        r.headers["Content-Type"] = "application/json";
        r.body = nlohmann::json{{"id", m_repo}, {"sha", m_commit}, {"siblings", siblings}}.dump();
        return r;
    }

    const std::string resolve = "/" + m_repo + "/resolve/";
    std::string filePath;
    if (path.rfind(resolve, 0) == 0) {
        const std::string rest = path.substr(resolve.size());
        const std::string revision = rest.substr(0, rest.find('/'));
        // "/owner/model/resolve/main/dir/f.bin" gives revision "main" and file path "dir/f.bin".
        filePath = rest.substr(rest.find('/') + 1);
        if (revision != m_commit && revision != "main") {
            r.status = 404;
            r.headers["X-Error-Code"] = "RevisionNotFound";
            return r;
        }
        // Only resolve paths redirect. The /cdn/ target is then served directly by the branch
        // below.
        if (m_redirect) {
            r.status = 302;
            r.headers["Location"] = m_redirectOtherHost
                                      ? "http://localhost:" + std::to_string(m_port) + "/cdn/" + filePath
                                      : "/cdn/" + filePath;
            return r;
        }
    } else if (path.rfind("/cdn/", 0) == 0) {
        // Strips "/cdn/", which is five characters.
        filePath = path.substr(5);
    } else {
        r.status = 404;
        return r;
    }
    for (const auto &f : m_files)
        if (f.path == filePath)
            return serveContent(f, request);
    r.status = 404;
    r.headers["X-Error-Code"] = "EntryNotFound";
    return r;
}

StandInHub::Response StandInHub::serveContent(const File &file, const Request &request)
{
    Response r;
    // A forced status comes before ranges and counters: the body is "error", and the cut and stall
    // counts are left unchanged.
    if (const auto it = m_fileStatus.find(file.path); it != m_fileStatus.end()) {
        r.status = it->second;
        r.body = "error";
        return r;
    }
    r.headers["ETag"] = "\"" + (file.lfs ? sha256Hex(file.content) : file.blobId) + "\"";
    std::size_t start = 0;
    const std::string range = request.header("range");
    // Only the start offset is read. With "bytes=300-" and 1000 bytes of content, the result is
    // 206, "bytes 300-999/1000" and a 700-byte body. A start at or past the end gives 416.
    if (range.rfind("bytes=", 0) == 0) {
        start = std::stoull(range.substr(6));
        if (start >= file.content.size()) {
            r.status = 416;
            return r;
        }
        r.status = 206;
        r.headers["Content-Range"] = "bytes " + std::to_string(start) + "-" + std::to_string(file.content.size() - 1) + "/"
                                   + std::to_string(file.content.size());
    }
    r.body = file.content.substr(start);
    // Each transfer of the file uses up one count and sends half of the (possibly ranged) body.
    // For example, 700 bytes gives a cutAt of 350.
    if (auto it = m_cuts.find(file.path); it != m_cuts.end() && it->second > 0) {
        --it->second;
        r.cutAt = r.body.size() / 2;
    }
    // If both counts are set, both are used up, and the stall decides the outcome.
    // m_stallBeforeAnswer is one flag for all files, so the last stallFile call sets it for every
    // stalled path.
    if (auto it = m_stalls.find(file.path); it != m_stalls.end() && it->second > 0) {
        --it->second;
        r.cutAt = r.body.size() / 2;
        r.stall = true;
        r.silent = m_stallBeforeAnswer;
    }
    return r;
}
