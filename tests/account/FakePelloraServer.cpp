#include "FakePelloraServer.h"

#include <QPointer>
#include <QTcpSocket>

#include <sys/socket.h>

QByteArray FakePelloraServer::Request::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return QByteArray();
}

FakePelloraServer::FakePelloraServer()
{
    connect(&m_server, &QTcpServer::newConnection, this, &FakePelloraServer::onNewConnection);
    m_server.listen(QHostAddress::LocalHost, 0);
}

FakePelloraServer::~FakePelloraServer()
{
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it)
        it.key()->disconnect(this);
}

QUrl FakePelloraServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(m_server.serverPort()).arg(path));
}

void FakePelloraServer::setReply(const QByteArray &method, const QByteArray &path, Reply reply)
{
    m_replies.insert(method + ' ' + path, std::move(reply));
}

void FakePelloraServer::release()
{
    m_holding = false;
    const auto held = std::exchange(m_held, {});
    for (const auto &[socket, request] : held)
        answer(socket, request);
}

void FakePelloraServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        m_connections.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_connections.remove(socket);
            socket->deleteLater();
        });
    }
}

// Takes every complete request out of the connection's buffer, in order.
void FakePelloraServer::onReadable(QTcpSocket *socket)
{
    Connection &connection = m_connections[socket];
    connection.buffer += socket->readAll();
    for (;;) {
        const qsizetype headEnd = connection.buffer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return;
        const QList<QByteArray> lines = connection.buffer.left(headEnd).split('\n');
        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        qsizetype contentLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            // The value as sent after the one space that follows the colon.
            QByteArray value = line.mid(colon + 1);
            if (value.startsWith(' '))
                value.remove(0, 1);
            request.headers.append({line.left(colon), value});
            if (line.left(colon).compare("Content-Length", Qt::CaseInsensitive) == 0)
                contentLength = value.trimmed().toLongLong();
        }
        if (connection.buffer.size() < headEnd + 4 + contentLength)
            return;
        request.body = connection.buffer.mid(headEnd + 4, contentLength);
        connection.buffer.remove(0, headEnd + 4 + contentLength);
        m_requests.append(request);
        if (m_holding)
            m_held.append({socket, request});
        else
            answer(socket, request);
        if (!m_connections.contains(socket))
            return;
    }
}

void FakePelloraServer::answer(QTcpSocket *socket, const Request &request)
{
    if (!m_connections.contains(socket))
        return;
    const Reply reply = m_replies.value(request.method + ' ' + request.path, Reply::json(404, "{}"));
    switch (reply.kind) {
    case Reply::Kind::silent:
        return;
    case Reply::Kind::reset: {
        // Linger 0: close() sends RST instead of an orderly FIN.
        struct linger off = {1, 0};
        ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &off, sizeof off);
        socket->abort();
        return;
    }
    case Reply::Kind::raw:
        socket->write(reply.body);
        socket->disconnectFromHost();
        return;
    case Reply::Kind::rawOpen:
        socket->write(reply.body);
        return;
    case Reply::Kind::hugeBody: {
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          + QByteArray::number(reply.hugeBytes) + "\r\n\r\n";
        socket->write(head);
        // A JSON string that never ends within the cap: "{"noteId":"xxxx...
        QByteArray body = "{\"noteId\":\"" + QByteArray(reply.hugeBytes - 11, 'x');
        socket->write(body);
        return;
    }
    case Reply::Kind::http:
        break;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
    for (const auto &[name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    out += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(reply.body.size()) + "\r\n\r\n";
    out += reply.body;
    socket->write(out);
}
