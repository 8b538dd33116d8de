// The application started before the desktop is ready, as a login item is: the
// accessibility bus off, no audio server yet, or the right Super key held by
// another program. Real probes, the real hotkey, the session's X server.
#include "AppDelegate.h"
#include "AppState.h"
#include "HotkeyService.h"
#include "PelloraDedurevApp.h"
#include "PrivatePulseServer.h"
#include "TestSupport.h"
#include "TranscriptionService.h"
#include "XInjector.h"

#include <LinuxPermissionProbe.h>

#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

int count(const QString &text, const QString &line)
{
    return int(text.split(QLatin1Char('\n')).count(line));
}

const QString kNotReady = QStringLiteral("[AppDelegate] not ready at launch: ");

class LoginReadinessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session (make test)";
        qputenv("PELLORA_BASE_URL", "http://127.0.0.1:9/");
    }
    void TearDown() override
    {
        if (testsupport::inDesktopSession())
            testsupport::setAccessibilityBus(true); // the rest of the session's tests need it
    }

    std::unique_ptr<PelloraDedurevApp> makeApp()
    {
        AppDelegate::Hooks hooks;
        hooks.startCleanupModelLoad = [this](std::weak_ptr<TextCleaningService>) { loads << QStringLiteral("cleanup"); };
        hooks.startSpeechModelLoad = [this](std::weak_ptr<TranscriptionService>) { loads << QStringLiteral("speech"); };
        hooks.permissionWatchInterval = 200ms;
        return std::make_unique<PelloraDedurevApp>(std::make_unique<AppDelegate>(probe, hooks),
                                                   [](const QString &) {},
                                                   dir.filePath(QStringLiteral("store/default.store")));
    }

    testsupport::IsolatedHome home;
    QTemporaryDir dir;
    std::shared_ptr<platform::LinuxPermissionProbe> probe = std::make_shared<platform::LinuxPermissionProbe>();
    QStringList loads;
};

TEST_F(LoginReadinessTest, ALoginBeforeTheDesktopIsReadyComesUpByItself)
{
    // No accessibility bus yet, and an audio server that is not there yet.
    ASSERT_TRUE(testsupport::setAccessibilityBus(false));
    const QString socket = dir.filePath(QStringLiteral("pulse.sock"));
    const QByteArray sessionServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", ("unix:" + socket).toUtf8());
    auto restoreServer = qScopeGuard([&] { qputenv("PULSE_SERVER", sessionServer); });

    testsupport::StdoutCapture out;
    auto app = makeApp();
    app->launch();
    AppDelegate &d = app->appDelegate();
    testsupport::spin(50ms);
    const QString launchLog = out.text();
    EXPECT_EQ(count(launchLog, kNotReady + QStringLiteral("the accessibility bus (AT-SPI) is not enabled")), 1)
        << launchLog.toStdString();
    EXPECT_EQ(count(launchLog, kNotReady + QStringLiteral("the audio server cannot be reached")), 1)
        << launchLog.toStdString();
    EXPECT_EQ(launchLog.count(kNotReady), 2) << launchLog.toStdString();
    EXPECT_FALSE(d.hotkeyService);

    // The desktop comes up a few seconds later: first accessibility...
    ASSERT_TRUE(testsupport::setAccessibilityBus(true));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return d.appState().permissionState().accessibility == PermissionStatus::granted; }));
    EXPECT_FALSE(d.hotkeyService) << "set up with the microphone still missing";

    // ...then the audio server: every service comes up by itself.
    testsupport::PrivatePulseServer server(true, socket);
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(testsupport::waitUntil([&] { return d.transcriptionService != nullptr; }));
    EXPECT_EQ(d.appState().permissionState().microphone, PermissionStatus::granted);
    EXPECT_TRUE(d.hotkeyService);
    EXPECT_TRUE(d.audioCaptureService);
    EXPECT_EQ(loads, (QStringList{"cleanup", "speech"}));
    testsupport::spin(50ms);
    EXPECT_EQ(d.transcriptionService->modelContainer, app->modelContainer());
    // The hotkey's own grab does not make accessibility look lost.
    testsupport::spin(500ms);
    EXPECT_EQ(d.appState().permissionState().accessibility, PermissionStatus::granted);
    EXPECT_EQ(out.text().count(kNotReady), 2);
    d.tearDownServices(); // before the private audio server goes
}

// Another program holds the right Super key: the probe says what the hotkey
// service would find, so granting (as the onboarding step does when the probe
// says trusted) never sets up a hotkey that fails and takes it back again.
TEST_F(LoginReadinessTest, AHotkeyHeldElsewhereIsNoGrantAndComesWhenLetGo)
{
    auto rival = std::make_unique<testsupport::XInjector>();
    ASSERT_TRUE(rival->grabKey("Super_R"));
    EXPECT_FALSE(probe->isAccessibilityTrusted());

    testsupport::StdoutCapture out;
    auto app = makeApp();
    AppState &state = app->appDelegate().appState();
    int accessibilityChanges = 0;
    PermissionStatus last = state.permissionState().accessibility;
    QObject::connect(&state, &AppState::permissionStateChanged, [&] {
        if (state.permissionState().accessibility != last)
            ++accessibilityChanges;
        last = state.permissionState().accessibility;
    });
    app->launch();
    AppDelegate &d = app->appDelegate();
    testsupport::spin(50ms);
    EXPECT_EQ(state.permissionState().accessibility, PermissionStatus::denied);
    EXPECT_TRUE(out.text().contains(kNotReady + QStringLiteral("the hotkey is not available ("))) << out.text().toStdString();

    // The onboarding step's poll, for a while: nothing to grant.
    for (int round = 0; round < 10; ++round) {
        if (probe->isAccessibilityTrusted())
            state.setAccessibilityPermission(PermissionStatus::granted);
        testsupport::spin(100ms);
    }
    EXPECT_EQ(accessibilityChanges, 1); // unknown -> denied at launch, nothing since
    EXPECT_FALSE(d.hotkeyService);

    // The other program lets go: the hotkey comes up, and stays.
    rival.reset();
    ASSERT_TRUE(testsupport::waitUntil([&] { return d.hotkeyService != nullptr; }));
    testsupport::spin(600ms);
    EXPECT_EQ(state.permissionState().accessibility, PermissionStatus::granted);
    EXPECT_EQ(accessibilityChanges, 2);
    EXPECT_TRUE(probe->isAccessibilityTrusted()) << "our own grab counts as available";
    testsupport::XInjector other;
    EXPECT_FALSE(other.grabKey("Super_R")) << "the hotkey holds the key";
}

} // namespace
