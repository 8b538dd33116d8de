/*
 * Starts a PulseAudio server of the test's own and points this process at it. The constructor
 * writes a startup script into the temporary folder, launches `pulseaudio` with a trimmed
 * environment, sets PULSE_SERVER to the server's socket, and waits until `pactl info` succeeds;
 * with a sink it also starts a `pacat` stream of zeros and waits for the sink's latency to drop.
 * `ready()` reports whether every step succeeded. The destructor kills both processes and restores
 * the earlier PULSE_SERVER.
 */
#include "PrivatePulseServer.h"

#include "TestSupport.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <csignal>
#include <sys/types.h>

namespace testsupport {

namespace {

// Returns the first "Latency: N usec" figure from `pactl list sinks`, e.g. 21333 for "Latency:
// 21333 usec"; -1 when pactl takes over 2 s or no line matches.
long sinkLatencyUsec(const QProcessEnvironment &env)
{
    QProcess pactl;
    pactl.setProcessEnvironment(env);
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sinks")});
    if (!pactl.waitForFinished(2000))
        return -1;
    const QString text = QString::fromUtf8(pactl.readAllStandardOutput());
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("\\n\\s*Latency: (\\d+) usec")).match(text);
    return m.hasMatch() ? m.captured(1).toLong() : -1;
}

// True only when `pactl info` exits with code 0 within 2 s, that is, when the server accepts
// clients.
bool answers(const QProcessEnvironment &env)
{
    QProcess pactl;
    pactl.setProcessEnvironment(env);
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    return pactl.waitForFinished(2000) && pactl.exitCode() == 0;
}

} // namespace

PrivatePulseServer::PrivatePulseServer(bool withSink, const QString &socketPath)
    : m_oldServer(qgetenv("PULSE_SERVER"))
{
    // With no socket given, the socket goes in the temporary folder, which is removed along with
    // this object.
    const QString socket = socketPath.isEmpty() ? m_dir.filePath(QStringLiteral("pulse.sock")) : socketPath;
    m_address = QStringLiteral("unix:") + socket;
    QFile script(m_dir.filePath(QStringLiteral("pulse.pa")));
    // If the script cannot be written, the server never starts and m_ready stays false.
    if (!script.open(QIODevice::WriteOnly))
        return;
    script.write(QStringLiteral("load-module module-native-protocol-unix socket=%1 auth-anonymous=1\n")
                     .arg(socket)
                     .toUtf8());
    if (withSink)
        script.write("load-module module-null-sink sink_name=private_sink rate=48000 channels=2\n"
                     "set-default-sink private_sink\n"
                     "set-default-source private_sink.monitor\n");
    script.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.path());
    // Off the session bus and display: the session's own server holds
    // the bus name a second server would ask for, and aborts on it.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("PULSE_SERVER"));
    m_server.setProcessEnvironment(env);
    m_server.setStandardOutputFile(m_dir.filePath(QStringLiteral("pulse.log")));
    // Append mode, so stderr does not truncate what stdout has already written to the same log.
    m_server.setStandardErrorFile(m_dir.filePath(QStringLiteral("pulse.log")), QIODevice::Append);
    m_server.start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("-n"), QStringLiteral("-F"), script.fileName(), QStringLiteral("--daemonize=no"),
                    QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--system=no"),
                    QStringLiteral("--use-pid-file=no"), QStringLiteral("--realtime=no"),
                    QStringLiteral("--high-priority=no"), QStringLiteral("--log-target=stderr")});
    // Set for the whole test process, so every client created from now on reaches this server.
    qputenv("PULSE_SERVER", m_address.toUtf8());
    env.insert(QStringLiteral("PULSE_SERVER"), m_address); // for the clients below
    // The wait also ends when the server exits, so a failed start does not take the full 10 s; the
    // next line then treats that case as not ready.
    m_ready = testsupport::waitUntil(
        [&] { return m_server.state() == QProcess::NotRunning || (QFile::exists(socket) && answers(env)); },
        std::chrono::seconds(10));
    m_ready = m_ready && m_server.state() == QProcess::Running;
    if (m_ready && withSink) {
        m_keepAlive.setProcessEnvironment(env);
        m_keepAlive.start(QStringLiteral("pacat"),
                          {QStringLiteral("--playback"), QStringLiteral("--raw"), QStringLiteral("--format=s16le"),
                           QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                           QStringLiteral("--latency-msec=20"), QStringLiteral("/dev/zero")});
        m_ready = m_keepAlive.waitForStarted();
        // An idle null sink renders in blocks of about 2 s; with the stream
        // it moves to small steps once the block under way is done.
        m_ready = m_ready && testsupport::waitUntil([&] { return sinkLatencyUsec(env) < 100000; },
                                                    std::chrono::seconds(5));
    }
}

PrivatePulseServer::~PrivatePulseServer()
{
    kill();
    // A null value means PULSE_SERVER was unset before, so it is unset again rather than set to
    // empty.
    if (m_oldServer.isNull())
        qunsetenv("PULSE_SERVER");
    else
        qputenv("PULSE_SERVER", m_oldServer);
}

// The stopped server keeps its socket, so clients still connect but get no answers; `kill()` can
// still end it.
void PrivatePulseServer::freeze()
{
    ::kill(pid_t(m_server.processId()), SIGSTOP);
}

void PrivatePulseServer::kill()
{
    // The keep-alive stream is killed first, so it ends before its server does.
    for (QProcess *p : {&m_keepAlive, &m_server}) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished();
        }
    }
}

} // namespace testsupport
