#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

// A stand-in for the Pellora web service on 127.0.0.1: plain HTTP/1.1, records
// every request as received and answers each with the reply set for its
// method and path (404 when none is set).
class FakePelloraServer : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QList<QPair<QByteArray, QByteArray>> headers; // as sent, in order
        QByteArray body;
        // The value of the header named `name` (any case); null when absent.
        QByteArray header(const QByteArray &name) const;
    };

    struct Reply {
        enum class Kind {
            http,      // status and body
            raw,       // `body` written as is, then the connection closes
            rawOpen,   // `body` written as is; the connection stays open
            reset,     // the connection is reset without a word
            silent,    // the request is read and never answered
            hugeBody,  // status 200 with `hugeBytes` bytes of body
        };
        Kind kind = Kind::http;
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        qint64 hugeBytes = 0;

        static Reply json(int status, QByteArray body) { return {Kind::http, status, std::move(body), {}, 0}; }
    };

    FakePelloraServer();
    ~FakePelloraServer() override;

    // http://127.0.0.1:<port>/ followed by `path`.
    QUrl url(const QString &path = QString()) const;

    void setReply(const QByteArray &method, const QByteArray &path, Reply reply);
    // Holds the answers to matching requests until release() (they count as
    // received at once).
    void holdReplies(bool hold) { m_holding = hold; }
    void release();

    const QList<Request> &requests() const { return m_requests; }
    void clearRequests() { m_requests.clear(); }

private:
    struct Connection {
        QByteArray buffer;
    };
    void onNewConnection();
    void onReadable(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);

    QTcpServer m_server;
    QHash<QTcpSocket *, Connection> m_connections;
    QHash<QByteArray, Reply> m_replies;
    QList<Request> m_requests;
    bool m_holding = false;
    QList<QPair<QTcpSocket *, Request>> m_held;
};
