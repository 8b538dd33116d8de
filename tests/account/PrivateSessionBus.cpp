/*
 * Runs a throwaway D-Bus session bus inside a temporary directory for tests. The constructor
 * creates the private folders and writes the bus configuration. In activatable mode it also writes
 * a service file and a keyring file. It then calls start(), which launches dbus-daemon and reads
 * the bus address from its standard output. clientEnvironment() points child processes at that
 * address and folders, and runClient() and ownerPid() run tools under it. bus.conf must exist
 * before start(), and a non-empty m_address is what ok() reports as a running bus.
 */
#include "PrivateSessionBus.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <csignal>
#include <sys/types.h>

namespace {

// True only when the file opens and every byte is written, so a short write also counts as
// failure; WriteOnly truncates any existing file.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

PrivateSessionBus::PrivateSessionBus(bool activatableKeyring)
    : m_activatableKeyring(activatableKeyring)
{
    // Without a temporary directory nothing is written or started, so m_address stays empty and
    // ok() is false.
    if (!m_dir.isValid())
        return;
    // mkpath creates missing parents, so "data/keyrings" also creates "data", which
    // clientEnvironment() uses as XDG_DATA_HOME.
    for (const char *folder : {"run", "data/keyrings", "config", "home", "services"})
        QDir().mkpath(path(QString::fromLatin1(folder)));
    // Owner-only access on the runtime folder, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    QFile::setPermissions(path(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QByteArray services;
    // Without activation, services stays empty, the config names no service folder, and the bus
    // can start nothing.
    if (activatableKeyring) {
        services = "<servicedir>" + path(QStringLiteral("services")).toUtf8() + "</servicedir>";
        // The file Debian installs, and a keyring in the daemon's plain format.
        if (!writeFile(path(QStringLiteral("services/org.freedesktop.secrets.service")),
                       "[D-BUS Service]\nName=org.freedesktop.secrets\n"
                       "Exec=/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets\n")
            || !writeFile(path(QStringLiteral("data/keyrings/login.keyring")),
                          "[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n")
            || !writeFile(path(QStringLiteral("data/keyrings/default")), "login"))
            return;
    }
    // The bus listens on a socket file inside the temporary directory, uses EXTERNAL
    // authentication, and lets any connection send, own any name and eavesdrop.
    const QByteArray config = "<busconfig><type>session</type><listen>unix:path=" + path(QStringLiteral("bus")).toUtf8()
                              + "</listen><auth>EXTERNAL</auth>" + services
                              + "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    // Any failed write returns before start(), leaving the bus unstarted and ok() false.
    if (!writeFile(path(QStringLiteral("bus.conf")), config))
        return;
    start();
}

PrivateSessionBus::~PrivateSessionBus()
{
    stop();
}

QProcessEnvironment PrivateSessionBus::clientEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Nothing of the desktop session's own keyring.
    env.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    env.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

bool PrivateSessionBus::start()
{
    // Services the bus starts inherit its environment: the private folders.
    QProcessEnvironment env = clientEnvironment();
    // m_address is empty here on the first start and cleared by stop() before a restart, so the
    // daemon is not given an empty bus address.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_bus.setProcessEnvironment(env);
    // Appending keeps the daemon's errors from every start across restarts in one log.
    m_bus.setStandardErrorFile(path(QStringLiteral("dbus.log")), QIODevice::Append);
    // --nofork keeps the daemon as this QProcess's child so it can be terminated, and
    // --print-address=1 writes the address to standard output for readLine().
    m_bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + path(QStringLiteral("bus.conf")),
                                                QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_bus.waitForStarted(5000) || !m_bus.waitForReadyRead(5000))
        return false;
    // The first output line is the address; trimmed() drops its newline.
    m_address = QString::fromUtf8(m_bus.readLine()).trimmed();
    return ok();
}

void PrivateSessionBus::stop()
{
    // A bus that never started or already ended needs no shutdown, so the destructor is harmless
    // after a failed start.
    if (m_bus.state() == QProcess::NotRunning)
        return;
    // A keyring the bus started ends with the bus, unless it is stopped.
    if (const qint64 keyring = keyringPid(); keyring > 0) {
        ::kill(pid_t(keyring), SIGCONT);
        ::kill(pid_t(keyring), SIGTERM);
    }
    // Polite termination first; only a daemon still alive after 5 s is killed.
    m_bus.terminate();
    if (!m_bus.waitForFinished(5000)) {
        m_bus.kill();
        m_bus.waitForFinished();
    }
    // Clearing the address makes ok() false until start() succeeds again.
    m_address.clear();
}

// The temporary directory is kept, so keyring files written in the constructor or by the keyring
// survive into the new bus.
bool PrivateSessionBus::restart()
{
    stop();
    return start();
}

// Asks the bus daemon, through dbus-send on this bus, for the process id of the connection owning
// name. A timeout or non-zero exit, such as when nobody owns the name, yields 0.
qint64 PrivateSessionBus::ownerPid(const QString &name) const
{
    QProcess ask;
    ask.start(QStringLiteral("dbus-send"),
              {QStringLiteral("--bus=") + m_address, QStringLiteral("--print-reply"),
               QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/"),
               QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"), QStringLiteral("string:") + name});
    if (!ask.waitForFinished(5000) || ask.exitCode() != 0)
        return 0;
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("uint32 (\\d+)")).match(QString::fromUtf8(ask.readAllStandardOutput()));
    // A reply line such as "uint32 4242" yields 4242; output without that pattern yields 0.
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

QString PrivateSessionBus::runClient(const QString &program, const QStringList &arguments, int timeoutMs,
                                     const QProcessEnvironment &env) const
{
    QProcess client;
    // An empty env means the caller gave none, so the bus's own client environment is used.
    client.setProcessEnvironment(env.isEmpty() ? clientEnvironment() : env);
    client.setStandardErrorFile(path(QStringLiteral("clients.log")), QIODevice::Append);
    client.start(program, arguments);
    // On timeout the process is killed and reaped before a default-constructed string is returned,
    // so no child outlives the call.
    if (!client.waitForFinished(timeoutMs)) {
        client.kill();
        client.waitForFinished();
        return {};
    }
    return QString::fromUtf8(client.readAllStandardOutput()).trimmed();
}
