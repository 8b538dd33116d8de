// Capture against a private PulseAudio server that the test starts and
// stops: a server that vanishes mid-recording, and servers without a source.

#include "FakeCaptureSystem.h"

#include "AppState.h"
#include "AudioCaptureService.h"
#include "TestSupport.h"

#include <PulseCaptureSystem.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

namespace {

// A PulseAudio server of the test's own, reached through PULSE_SERVER while
// it lives. With `withSink` it has a null sink whose monitor is the default
// source, kept busy by a silent low-latency stream; without, no source at all.
class PrivatePulseServer {
public:
    explicit PrivatePulseServer(bool withSink)
        : m_oldServer(qgetenv("PULSE_SERVER"))
    {
        const QString socket = m_dir.filePath(QStringLiteral("pulse.sock"));
        m_address = QStringLiteral("unix:") + socket;
        QFile script(m_dir.filePath(QStringLiteral("pulse.pa")));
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
        m_server.setStandardErrorFile(m_dir.filePath(QStringLiteral("pulse.log")), QIODevice::Append);
        m_server.start(QStringLiteral("pulseaudio"),
                       {QStringLiteral("-n"), QStringLiteral("-F"), script.fileName(), QStringLiteral("--daemonize=no"),
                        QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--system=no"),
                        QStringLiteral("--use-pid-file=no"), QStringLiteral("--realtime=no"),
                        QStringLiteral("--high-priority=no"), QStringLiteral("--log-target=stderr")});
        qputenv("PULSE_SERVER", m_address.toUtf8());
        env.insert(QStringLiteral("PULSE_SERVER"), m_address); // for the clients below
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

    ~PrivatePulseServer()
    {
        kill();
        if (m_oldServer.isNull())
            qunsetenv("PULSE_SERVER");
        else
            qputenv("PULSE_SERVER", m_oldServer);
    }

    bool ready() const { return m_ready; }

    // The server stops answering without going away, as when it hangs.
    void freeze() { ::kill(pid_t(m_server.processId()), SIGSTOP); }

    // The server goes away at once, as when it crashes.
    void kill()
    {
        for (QProcess *p : {&m_keepAlive, &m_server}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished();
            }
        }
    }

private:
    static long sinkLatencyUsec(const QProcessEnvironment &env)
    {
        QProcess pactl;
        pactl.setProcessEnvironment(env);
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sinks")});
        if (!pactl.waitForFinished(2000))
            return -1;
        const QString text = QString::fromUtf8(pactl.readAllStandardOutput());
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("\\n\\s*Latency: (\\d+) usec")).match(text);
        return m.hasMatch() ? m.captured(1).toLong() : -1;
    }

    static bool answers(const QProcessEnvironment &env)
    {
        QProcess pactl;
        pactl.setProcessEnvironment(env);
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("info")});
        return pactl.waitForFinished(2000) && pactl.exitCode() == 0;
    }

    QTemporaryDir m_dir;
    QByteArray m_oldServer;
    QString m_address;
    QProcess m_server;
    QProcess m_keepAlive;
    bool m_ready = false;
};

} // namespace

TEST(PulseServerTest, ServerVanishingMidRecordingKeepsTheSamplesSoFar)
{
    if (!testsupport::inDesktopSession())
        GTEST_SKIP() << "needs the desktop session's tools";
    PrivatePulseServer server(true);
    ASSERT_TRUE(server.ready());

    AppState appState; // the real probe, asking the private server
    AudioCaptureService service(appState);
    appState.setRecordingState(RecordingState::recording);
    service.startCapture();
    ASSERT_TRUE(service.isCapturing());
    testsupport::spin(std::chrono::milliseconds(600));

    server.kill();
    testsupport::spin(std::chrono::milliseconds(300)); // the loss reaches the client

    testsupport::StdoutCapture out;
    QElapsedTimer timer;
    timer.start();
    service.stopCapture();
    EXPECT_LT(timer.elapsed(), 1000); // no wait on the dead server
    EXPECT_FALSE(service.isCapturing());
    const double seconds = double(appState.audioBuffer().size()) / 16000;
    EXPECT_GT(seconds, 0.3);
    EXPECT_LT(seconds, 1.2);
    EXPECT_TRUE(out.text().startsWith(QStringLiteral("[AudioCaptureService] delivered ")));

    // With the server gone, the next start is refused and ends in idle.
    appState.setRecordingState(RecordingState::recording);
    service.startCapture();
    EXPECT_FALSE(service.isCapturing());
    EXPECT_EQ(appState.recordingState(), RecordingState::idle);
}

// Whatever the microphone probe says, a start finds no device when the
// server has no source or does not run.
TEST(PulseServerTest, NoSourceMeansNoDevice)
{
    if (!testsupport::inDesktopSession())
        GTEST_SKIP() << "needs the desktop session's tools";
    struct Case {
        const char *name;
        bool serverRuns;
    };
    for (const Case &c : {Case{"server without a source", true}, Case{"no server", false}}) {
        SCOPED_TRACE(c.name);
        PrivatePulseServer server(false);
        ASSERT_TRUE(server.ready());
        if (!c.serverRuns)
            server.kill();

        auto probe = std::make_shared<FakePermissionProbe>();
        AppState appState(probe);
        AudioCaptureService service(appState);
        appState.setRecordingState(RecordingState::recording);
        testsupport::StdoutCapture out;
        service.startCapture();
        EXPECT_EQ(out.text(), QStringLiteral("[AudioCaptureService] startCapture failed: noDevice\n"));
        EXPECT_EQ(appState.recordingState(), RecordingState::idle);
    }
}

// A server that hangs holds the main thread only for the bounded waits: the
// stop of a recording does not wait on it at all, a start gives up in time.
TEST(PulseServerTest, HungServerNeverBlocksForLong)
{
    if (!testsupport::inDesktopSession())
        GTEST_SKIP() << "needs the desktop session's tools";
    PrivatePulseServer server(true);
    ASSERT_TRUE(server.ready());

    auto probe = std::make_shared<FakePermissionProbe>(); // the real one would give up first
    AppState appState(probe);
    AudioCaptureService service(appState);
    appState.setRecordingState(RecordingState::recording);
    service.startCapture();
    ASSERT_TRUE(service.isCapturing());
    testsupport::spin(std::chrono::milliseconds(300));

    server.freeze();
    QElapsedTimer timer;
    timer.start();
    service.stopCapture();
    EXPECT_LT(timer.elapsed(), 500);
    EXPECT_GT(appState.audioBuffer().size(), 0u);

    appState.setRecordingState(RecordingState::recording);
    testsupport::StdoutCapture out;
    timer.restart();
    service.startCapture();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(out.text(), QStringLiteral("[AudioCaptureService] startCapture failed: noDevice\n"));
    EXPECT_EQ(appState.recordingState(), RecordingState::idle);
}
