/*
 * Google Test checks of how the app wires its services to permission state. Each test builds the
 * app with a shared fake permission probe and hooks that record model-load starts and opened
 * windows. It launches the app, then spins the event loop so queued permission handlers run before
 * it inspects the delegate's shared service pointers. The tests are skipped outside a desktop
 * session.
 */
#include "AppDelegate.h"
#include "AppState.h"
#include "AudioCaptureService.h"
#include "HotkeyService.h"
#include "ModelContainer.h"
#include "PelloraDedurevApp.h"
#include "FakePermissionProbe.h"
#include "TestSupport.h"
#include "TextCleaningService.h"
#include "TextInjectionService.h"
#include "TranscriptionService.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using FakeProbe = testsupport::FakePermissionProbe;

class AppWiringTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body as well.
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session (make test)";
        // The account service talks to nothing real.
        qputenv("PELLORA_BASE_URL", "http://127.0.0.1:9/");
    }

    // An empty storePath puts the store file in the fixture's temporary directory.
    std::unique_ptr<PelloraDedurevApp> makeApp(const QString &storePath = {})
    {
        AppDelegate::Hooks hooks;
        // Hooks keep only weak pointers, so recording a load never keeps a torn-down service
        // alive, and the order of entries in loads shows which load started first.
        hooks.startCleanupModelLoad = [this](std::weak_ptr<TextCleaningService> s) {
            loads << QStringLiteral("cleanup");
            cleanupLoaded = s;
        };
        hooks.startSpeechModelLoad = [this](std::weak_ptr<TranscriptionService> s) {
            loads << QStringLiteral("speech");
            speechLoaded = s;
        };
        auto delegate = std::make_unique<AppDelegate>(probe, hooks);
        return std::make_unique<PelloraDedurevApp>(
            std::move(delegate), [this](const QString &id) { opened << id; },
            storePath.isEmpty() ? dir.filePath(QStringLiteral("store/default.store")) : storePath);
    }

    testsupport::IsolatedHome home;
    QTemporaryDir dir;
    // Tests change the probe's fields before makeApp() to launch with other permissions.
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
    QStringList loads;
    QStringList opened;
    std::weak_ptr<TextCleaningService> cleanupLoaded;
    std::weak_ptr<TranscriptionService> speechLoaded;
};

TEST_F(AppWiringTest, BothGrantedAtLaunchCreatesEveryServiceAndStartsBothLoads)
{
    auto app = makeApp();
    app->launch();
    AppDelegate &d = app->appDelegate();
    EXPECT_TRUE(d.pelloraService);
    EXPECT_TRUE(d.hotkeyService);
    EXPECT_TRUE(d.audioCaptureService);
    EXPECT_TRUE(d.textInjectionService);
    EXPECT_TRUE(d.textCleaningService);
    ASSERT_TRUE(d.transcriptionService);
    // Cleanup loads before speech, and each hook receives the very instance the delegate holds.
    EXPECT_EQ(loads, (QStringList{"cleanup", "speech"}));
    EXPECT_EQ(cleanupLoaded.lock(), d.textCleaningService);
    EXPECT_EQ(speechLoaded.lock(), d.transcriptionService);
    // The transcription service holds the services made before it.
    EXPECT_EQ(d.transcriptionService->injectionService, d.textInjectionService);
    EXPECT_EQ(d.transcriptionService->cleaningService, d.textCleaningService);
    EXPECT_EQ(d.transcriptionService->pelloraService, d.pelloraService);

    // The store reaches the pipeline only through the handlers, after launch.
    EXPECT_FALSE(d.transcriptionService->modelContainer);
    // The model container is assigned only once the queued handler has run.
    testsupport::spin(std::chrono::milliseconds(50));
    EXPECT_EQ(d.transcriptionService->modelContainer, app->modelContainer());
    EXPECT_TRUE(opened.isEmpty());

    // A second set-up creates nothing and loads nothing.
    auto before = d.transcriptionService;
    // A second call with everything already built must be a no-op: same pointer, still two loads.
    d.initializeServicesIfPermitted();
    EXPECT_EQ(d.transcriptionService, before);
    EXPECT_EQ(loads.size(), 2);
}

TEST_F(AppWiringTest, MissingMicrophoneCreatesOnlyTheAccountService)
{
    probe->microphone = 0; // not determined
    auto app = makeApp();
    app->launch();
    testsupport::spin(std::chrono::milliseconds(50));
    AppDelegate &d = app->appDelegate();
    EXPECT_TRUE(d.pelloraService);
    EXPECT_FALSE(d.hotkeyService);
    EXPECT_FALSE(d.audioCaptureService);
    EXPECT_FALSE(d.transcriptionService);
    EXPECT_TRUE(loads.isEmpty());
    EXPECT_EQ(opened, QStringList{"onboarding"}); // the menu content's first appearance

    // The onboarding window grants the microphone: the handler sets up.
    d.appState().setMicrophonePermission(PermissionStatus::granted);
    EXPECT_FALSE(d.transcriptionService); // never inside the write
    // The microphone grant both builds the pipeline and hands it the store, with one load for each
    // model.
    testsupport::spin(std::chrono::milliseconds(50));
    ASSERT_TRUE(d.transcriptionService);
    EXPECT_EQ(d.transcriptionService->modelContainer, app->modelContainer());
    EXPECT_EQ(loads.size(), 2);
}

TEST_F(AppWiringTest, AccessibilityLostTearsDownAndOpensOnboarding)
{
    auto app = makeApp();
    app->launch();
    testsupport::spin(std::chrono::milliseconds(50));
    AppDelegate &d = app->appDelegate();
    auto account = d.pelloraService;
    // With the hook's own weak pointer, expiry proves teardown destroyed the service rather than
    // only clearing the field.
    std::weak_ptr<TextCleaningService> cleaning = d.textCleaningService;

    d.appState().setAccessibilityPermission(PermissionStatus::denied);
    testsupport::spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(d.hotkeyService);
    EXPECT_FALSE(d.audioCaptureService);
    EXPECT_FALSE(d.transcriptionService);
    EXPECT_FALSE(d.textInjectionService);
    EXPECT_FALSE(d.textCleaningService);
    EXPECT_TRUE(cleaning.expired());
    EXPECT_EQ(d.pelloraService, account);
    EXPECT_EQ(opened, QStringList{"onboarding"});

    // Granted again: everything anew, two new loads, the same account service.
    d.appState().setAccessibilityPermission(PermissionStatus::granted);
    testsupport::spin(std::chrono::milliseconds(50));
    ASSERT_TRUE(d.transcriptionService);
    EXPECT_EQ(d.transcriptionService->pelloraService, account);
    // Two loads at launch plus two for the rebuilt services.
    EXPECT_EQ(loads.size(), 4);
}

TEST_F(AppWiringTest, MicrophoneDeniedDropsOnlyCaptureAndSetUpBringsItBack)
{
    auto app = makeApp();
    app->launch();
    testsupport::spin(std::chrono::milliseconds(50));
    AppDelegate &d = app->appDelegate();
    auto hotkey = d.hotkeyService;
    auto transcription = d.transcriptionService;

    // Denying the microphone drops only audio capture, opens no window, and keeps hotkey and
    // transcription instances.
    d.appState().setMicrophonePermission(PermissionStatus::denied);
    testsupport::spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(d.audioCaptureService);
    EXPECT_EQ(d.hotkeyService, hotkey);
    EXPECT_EQ(d.transcriptionService, transcription);
    EXPECT_TRUE(opened.isEmpty());

    d.appState().setMicrophonePermission(PermissionStatus::granted);
    testsupport::spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(d.audioCaptureService);
    EXPECT_EQ(d.hotkeyService, hotkey);
    EXPECT_EQ(d.transcriptionService, transcription);
    // Capture comes back without a rebuild of the models, so the load count stays at two.
    EXPECT_EQ(loads.size(), 2);
}

TEST_F(AppWiringTest, EqualPermissionWritesRunNoHandler)
{
    auto app = makeApp();
    app->launch();
    testsupport::spin(std::chrono::milliseconds(50));
    AppDelegate &d = app->appDelegate();
    // Tearing down directly leaves the stored permissions granted, so the equal write below
    // changes no value and triggers nothing.
    d.tearDownServices();
    // Granted written again: the value stays equal, so no set-up happens.
    d.appState().setPermissionState({PermissionStatus::granted, PermissionStatus::granted});
    d.appState().refreshPermissions();
    testsupport::spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(d.transcriptionService);
}

TEST_F(AppWiringTest, RecordingStateTraceLine)
{
    auto app = makeApp();
    app->launch();
    testsupport::spin(std::chrono::milliseconds(50));
    testsupport::StdoutCapture out;
    AppDelegate &d = app->appDelegate();
    d.appState().setRecordingState(RecordingState::processing);
    testsupport::spin(std::chrono::milliseconds(30));
    // Dropping capture between writes shows each trace line reports the services present when its
    // handler runs.
    d.audioCaptureService.reset();
    d.appState().setRecordingState(RecordingState::idle);
    testsupport::spin(std::chrono::milliseconds(30));
    EXPECT_EQ(out.text(), QStringLiteral("[App] recordingState changed to processing, audioService=true, tsService=true\n"
                                         "[App] recordingState changed to idle, audioService=false, tsService=true\n"));
}

TEST_F(AppWiringTest, RetryCallbacksWithoutServicesDoNothing)
{
    // An untrusted probe leaves the services unbuilt, so both retry callbacks find nothing to
    // reload.
    probe->trusted = false;
    auto app = makeApp();
    app->launch();
    testsupport::spin(std::chrono::milliseconds(50));
    app->onRetryModelDownload();
    app->onRetryCleanupModelDownload();
    EXPECT_TRUE(loads.isEmpty());
    EXPECT_EQ(opened, (QStringList{"onboarding", "onboarding"})); // denied handler, then first appearance
}

TEST_F(AppWiringTest, UnusableStorePathFallsBackToMemoryAndSaysSo)
{
    // A folder at the store path cannot serve as the store file.
    QDir().mkpath(dir.filePath(QStringLiteral("a-folder")));
    testsupport::StdoutCapture out;
    auto app = makeApp(dir.filePath(QStringLiteral("a-folder")));
    ASSERT_TRUE(app->modelContainer());
    EXPECT_TRUE(app->modelContainer()->isInMemory());
    EXPECT_TRUE(out.text().startsWith(
        QStringLiteral("[PelloraDedurevApp] ModelContainer init failed, using in-memory store: ")));
    // The fallback leaves the folder in place.
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("a-folder"))).isDir());
}

} // namespace
