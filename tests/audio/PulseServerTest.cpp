// Capture against a private PulseAudio server that the test starts and
// stops: a server that vanishes mid-recording, and servers without a source.

#include "FakeCaptureSystem.h"

#include "AppState.h"
#include "AudioCaptureService.h"
#include "LoginItem.h"
#include "PrivatePulseServer.h"
#include "TestSupport.h"
#include "WatchedPulseCapture.h"

#include <PulseCaptureSystem.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>

using testsupport::PrivatePulseServer;

TEST(PulseServerTest, ServerVanishingMidRecordingKeepsTheSamplesSoFar)
{
    if (!testsupport::inDesktopSession())
        GTEST_SKIP() << "needs the desktop session's tools";
    PrivatePulseServer server(true);
    ASSERT_TRUE(server.ready());

    AppState appState; // the real probe, asking the private server
    auto watch = std::make_shared<WatchedPulseCapture>();
    AudioCaptureService service(appState, watch);
    appState.setRecordingState(RecordingState::recording);
    service.startCapture();
    ASSERT_TRUE(service.isCapturing());
    // Killed once 0.6 s of audio has reached the service, however long that takes.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return watch->sampleRate() > 0 && watch->framesDelivered() >= watch->sampleRate() * 0.6; }));
    const double deliveredBefore = double(watch->framesDelivered()) / watch->sampleRate();

    server.kill();
    testsupport::spin(std::chrono::milliseconds(300)); // the loss reaches the client

    testsupport::StdoutCapture out;
    QElapsedTimer timer;
    timer.start();
    service.stopCapture();
    EXPECT_LT(timer.elapsed(), 1000); // no wait on the dead server
    EXPECT_FALSE(service.isCapturing());
    // Everything delivered before the loss is kept (the converter may hold
    // back a few milliseconds of its filter).
    const double seconds = double(appState.audioBuffer().size()) / 16000;
    EXPECT_GT(seconds, deliveredBefore - 0.02);
    EXPECT_NEAR(seconds, double(watch->framesDelivered()) / watch->sampleRate(), 0.02);
    EXPECT_TRUE(out.text().startsWith(QStringLiteral("[AudioCaptureService] delivered ")));

    // With the server gone, the next start is refused and ends in idle.
    appState.setRecordingState(RecordingState::recording);
    service.startCapture();
    EXPECT_FALSE(service.isCapturing());
    EXPECT_EQ(appState.recordingState(), RecordingState::idle);
}

// The microphone permission is the audio server being there. A server without
// a source grants it, and a recording then finds no device; no server at all
// refuses it, and a recording is not even tried.
TEST(PulseServerTest, NoSourceIsNoDeviceAndNoServerIsNoPermission)
{
    if (!testsupport::inDesktopSession())
        GTEST_SKIP() << "needs the desktop session's tools";
    struct Case {
        const char *name;
        bool serverRuns;
        PermissionStatus microphone;
        QString startLine;
    };
    const Case cases[] = {
        {"server without a source", true, PermissionStatus::granted,
         QStringLiteral("[AudioCaptureService] startCapture failed: noDevice\n")},
        {"no server", false, PermissionStatus::denied,
         QStringLiteral("[AudioCaptureService] mic not granted \u2014 aborting\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PrivatePulseServer server(false);
        ASSERT_TRUE(server.ready());
        if (!c.serverRuns)
            server.kill();

        AppState appState; // the real probe, asking the private server
        appState.refreshPermissions();
        EXPECT_EQ(appState.permissionState().microphone, c.microphone);
        bool requestAnswer = !c.serverRuns;
        [](bool &answer) -> QCoro::Task<void> {
            QCoro::Task<bool> request = requestMicrophoneAccess();
            answer = co_await request;
        }(requestAnswer);
        ASSERT_TRUE(testsupport::waitUntil([&] { return requestAnswer == c.serverRuns; }));

        AudioCaptureService service(appState);
        appState.setRecordingState(RecordingState::recording);
        testsupport::StdoutCapture out;
        service.startCapture();
        EXPECT_EQ(out.text(), c.startLine);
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
