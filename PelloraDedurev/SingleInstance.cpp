#include "SingleInstance.h"

#include "Log.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace {

const QByteArray kKnock = QByteArrayLiteral("show\n");

} // namespace

SingleInstance::SingleInstance(const QString &directory, QObject *parent)
    : QObject(parent)
    , m_socketPath(QDir(directory).filePath(QStringLiteral("PelloraDedurev.socket")))
    , m_lock(QDir(directory).filePath(QStringLiteral("PelloraDedurev.lock")))
{
    QDir().mkpath(directory);
    // Only a dead owner makes the lock stale, never its age.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::defaultDirectory()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

bool SingleInstance::lock(std::chrono::milliseconds wait)
{
    return m_lock.tryLock(static_cast<int>(wait.count()));
}

bool SingleInstance::listen(std::function<void()> onKnock)
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left behind is an old instance's.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server->listen(m_socketPath)) {
        logLine(QStringLiteral("[SingleInstance] cannot listen on ") + m_socketPath + QStringLiteral(": ")
                + m_server->errorString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this, onKnock = std::move(onKnock)] {
        while (QLocalSocket *peer = m_server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            // The message is a fixed word and carries nothing; anything else is ignored.
            connect(peer, &QLocalSocket::readyRead, this, [peer, onKnock] {
                if (!peer->canReadLine() && peer->bytesAvailable() < kKnock.size())
                    return;
                const QByteArray line = peer->read(kKnock.size());
                peer->disconnectFromServer();
                if (line == kKnock && onKnock)
                    onKnock();
            });
        }
    });
    return true;
}

bool SingleInstance::knock(std::chrono::milliseconds timeout)
{
    QLocalSocket socket;
    socket.connectToServer(m_socketPath);
    if (!socket.waitForConnected(static_cast<int>(timeout.count())))
        return false;
    socket.write(kKnock);
    if (!socket.waitForBytesWritten(static_cast<int>(timeout.count())))
        return false;
    // The instance hangs up once it has read the message.
    socket.waitForDisconnected(static_cast<int>(timeout.count()));
    return true;
}
