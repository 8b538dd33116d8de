// Inside the desktop session: the real permission probes and one real question
// to each service the session provides.
#include "AppState.h"
#include "LinuxPermissionProbe.h"
#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

#include <gtest/gtest.h>

namespace {

class SessionSmokeTest : public ::testing::Test {
protected:
    // SetUp runs before each test of this fixture, so when testsupport reports no desktop session,
    // every test here is skipped before it touches a session service.
    void SetUp() override
    {
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session (make test)";
    }
};

TEST_F(SessionSmokeTest, RealProbesGrantBothPermissions)
{
    // Declared first, so it is destroyed after the AppState that refreshes permissions.
    testsupport::IsolatedHome home;
    AppState state;
    state.refreshPermissions();
    EXPECT_EQ(state.permissionState().accessibility, PermissionStatus::granted);
    EXPECT_EQ(state.permissionState().microphone, PermissionStatus::granted);
}

TEST_F(SessionSmokeTest, XServerAnswers)
{
    EXPECT_TRUE(platform::LinuxPermissionProbe::xDisplayReachable());
    // ASSERT stops the test here, so the next line never dereferences a null screen.
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    EXPECT_GT(QGuiApplication::primaryScreen()->size().width(), 0);
}

TEST_F(SessionSmokeTest, AccessibilityBusIsEnabled)
{
    platform::LinuxPermissionProbe probe;
    EXPECT_TRUE(probe.atspiBusEnabled());
}

TEST_F(SessionSmokeTest, SecretServiceOwnsItsName)
{
    auto *bus = QDBusConnection::sessionBus().interface();
    ASSERT_NE(bus, nullptr);
    EXPECT_TRUE(bus->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value());
}

TEST_F(SessionSmokeTest, AudioServerHasTheMonitorAsDefaultSource)
{
    QProcess pactl;
    pactl.start(QStringLiteral("pactl"), {QStringLiteral("get-default-source")});
    // False after 5000 ms without an exit, or when pactl fails to start. Either way the test stops
    // before reading output.
    ASSERT_TRUE(pactl.waitForFinished(5000));
    // trimmed drops the surrounding whitespace, such as the newline after the name.
    EXPECT_EQ(pactl.readAllStandardOutput().trimmed(), QByteArray("session_sink.monitor"));
}

// A plain TEST, outside the fixture, so it runs without a desktop session.
TEST(PermissionProbeOutsideSession, UnreachableServicesMeanDenied)
{
    // No audio server and no display: both permissions are denied, quickly.
    const QByteArray pulse = qgetenv("PULSE_SERVER");
    const QByteArray display = qgetenv("DISPLAY");
    // The saved values keep unset, a null QByteArray, apart from set-but-empty, so restore can
    // bring back either one.
    qputenv("PULSE_SERVER", "unix:/nonexistent/pulse.sock");
    qputenv("DISPLAY", ":987");
    platform::LinuxPermissionProbe probe(std::chrono::milliseconds(500));
    EXPECT_FALSE(probe.isAccessibilityTrusted());
    EXPECT_EQ(probe.microphoneAuthorizationStatus(), int(platform::MicrophoneAuthorization::denied));
    // EXPECT failures do not return, so this restore runs even when the checks above fail.
    auto restore = [](const char *name, const QByteArray &value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("PULSE_SERVER", pulse);
    restore("DISPLAY", display);
}

} // namespace
