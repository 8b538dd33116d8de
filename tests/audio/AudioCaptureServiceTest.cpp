/*
 * These tests drive AudioCaptureService against FakeCaptureSystem. Each test starts a capture,
 * hands SampleBuffers to the fake on the test thread, then stops or aborts. It then checks the
 * AppState sample buffer and recording state, the lines captured from stdout, and the fake's
 * ordered event log. The fixture builds a fresh service per test and leaves the state at
 * recording. The sine helpers give known signals, so the 16 kHz mono output can be compared sample
 * by sample or by RMS. The last test runs CaptureSessionBackend alone, calling start and stop
 * through its session queue.
 */
#include "FakeCaptureSystem.h"

#include "AppState.h"
#include "AudioBufferStorage.h"
#include "AudioCaptureService.h"
#include "CaptureSessionBackend.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <numbers>

using platform::audio::AudioFormat;
using platform::audio::SampleBuffer;

namespace {

// `seconds` of a sine in `format`, delivered as buffers of `piece` frames;
// channel c has amplitude gains[c].
std::vector<SampleBuffer> sineBuffers(const AudioFormat &format, double seconds, double hz,
                                      const std::vector<float> &gains, size_t piece)
{
    // Frame count is rounded from seconds times rate. For example, 3.0 s at 48000 Hz gives 144000
    // frames, which with piece 480 makes 300 buffers of 960 interleaved floats; std::min shortens
    // only the last buffer. gains needs at least format.channels entries.
    std::vector<SampleBuffer> buffers;
    const size_t frames = size_t(std::llround(seconds * format.sampleRate));
    for (size_t at = 0; at < frames; at += piece) {
        SampleBuffer b{format, {}};
        for (size_t f = at; f < std::min(frames, at + piece); ++f) {
            // The phase comes from the absolute frame index f, not the index within the piece, so
            // consecutive buffers join without a seam.
            const float v = float(std::sin(2 * std::numbers::pi * hz * double(f) / format.sampleRate));
            for (size_t c = 0; c < format.channels; ++c)
                b.interleaved.push_back(gains[c] * v);
        }
        buffers.push_back(std::move(b));
    }
    return buffers;
}

// Root mean square of v over [from, to); callers pass from < to.
double rms(const std::vector<float> &v, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += double(v[i]) * v[i];
    return std::sqrt(sum / double(to - from));
}

QStringList lines(testsupport::StdoutCapture &out)
{
    // SkipEmptyParts drops the empty piece after the final newline, so the list size equals the
    // number of logged lines.
    return out.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class AudioCaptureServiceTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so service goes before appState and system, which it
    // was built on.
    std::shared_ptr<FakePermissionProbe> probe = std::make_shared<FakePermissionProbe>();
    std::shared_ptr<FakeCaptureSystem> system = std::make_shared<FakeCaptureSystem>();
    AppState appState{probe};
    // Kept in an optional so it can be constructed in SetUp, after appState exists.
    std::optional<AudioCaptureService> service;

    void SetUp() override
    {
        service.emplace(appState, system);
        appState.setRecordingState(RecordingState::recording); // as the hotkey service leaves it
    }
};

} // namespace

// 3 s at 48 kHz becomes 3 × 16000 = 48000 samples. Gains 0.8 and 0.2 average to an expected
// amplitude of 0.5.
TEST_F(AudioCaptureServiceTest, RecordingIsDeliveredAsSixteenKilohertzMono)
{
    testsupport::StdoutCapture out;
    service->startCapture();
    ASSERT_TRUE(service->isCapturing());

    // 3 s of 48 kHz stereo in 10 ms buffers; the left channel is loud, the
    // right quiet: what arrives is their mean.
    for (SampleBuffer &b : sineBuffers({48000, 2}, 3.0, 440, {0.8f, 0.2f}, 480))
        ASSERT_TRUE(system->deliver(std::move(b)));
    service->stopCapture();

    EXPECT_FALSE(service->isCapturing());
    EXPECT_EQ(lines(out), (QStringList{
                              QStringLiteral("[CaptureSessionBackend] capture started \u2014 device: Fake Microphone"),
                              QStringLiteral("[AudioCaptureService] capture started"),
                              QStringLiteral("[CaptureSessionBackend] converter created: 48000.0Hz 2ch \u2192 16kHz mono"),
                              QStringLiteral("[AudioCaptureService] delivered 48000 samples (3.0s)"),
                          }));
    const std::vector<float> &samples = appState.audioBuffer();
    ASSERT_EQ(samples.size(), 48000u);
    double worst = 0;
    // Only the middle is compared: 800 samples (50 ms) at each end are left out.
    for (size_t i = 800; i + 800 < samples.size(); ++i)
        worst = std::max(worst, std::abs(samples[i] - 0.5 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000)));
    EXPECT_LT(worst, 0.005);
    EXPECT_EQ(appState.recordingState(), RecordingState::recording); // the hotkey service owns it

    // Set-up ran on the session thread; the session was stopped and dropped.
    EXPECT_EQ(system->events(), (std::vector<std::string>{"make 1", "input 1 on capture.session", "start 1",
                                                          "stop 1", "gone 1"}));
    // After stop the fake has no live session, so delivery is refused.
    EXPECT_FALSE(system->deliver(SampleBuffer{{48000, 2}, std::vector<float>(960, 0.1f)}));
}

// The seconds print as printf's "%.1f" would: a half rounds to the even digit
// of its binary value, as 0.25 s gives "0.2".
TEST_F(AudioCaptureServiceTest, DeliveredSecondsRoundLikePrintf)
{
    // At 16 kHz mono, samples / 16000 gives 0.25, 0.125, 0.75, 2.25, 0.1 and 1.5 s. These print as
    // 0.2, 0.1, 0.8, 2.2, 0.1 and 1.5.
    const std::pair<int, const char *> cases[] = {
        {4000, "0.2"}, {2000, "0.1"}, {12000, "0.8"}, {36000, "2.2"}, {1600, "0.1"}, {24000, "1.5"}};
    for (const auto &[count, text] : cases) {
        SCOPED_TRACE(count);
        appState.setRecordingState(RecordingState::recording);
        testsupport::StdoutCapture out;
        service->startCapture();
        // The input is already 16 kHz mono, so the delivered count equals the input count exactly.
        ASSERT_TRUE(system->deliver(SampleBuffer{{16000, 1}, std::vector<float>(size_t(count), 0.1f)}));
        service->stopCapture();
        EXPECT_EQ(lines(out).last().toStdString(), QStringLiteral("[AudioCaptureService] delivered %1 samples (%2s)")
                                         .arg(count)
                                         .arg(QLatin1String(text)).toStdString());
    }
}

TEST_F(AudioCaptureServiceTest, StopWithNoBufferDeliversNothing)
{
    appState.setAudioBuffer(std::vector<float>{1, 2, 3}); // a previous dictation's samples
    testsupport::StdoutCapture out;
    service->startCapture();
    // Starting clears any earlier samples before anything is delivered.
    EXPECT_TRUE(appState.audioBuffer().empty()); // emptied at start
    service->stopCapture();
    EXPECT_EQ(lines(out).last(), QStringLiteral("[AudioCaptureService] delivered 0 samples (0.0s)"));
    EXPECT_TRUE(appState.audioBuffer().empty());

    // A second stop does nothing and says nothing.
    service->stopCapture();
    // Backend start, service start and delivered: three lines. There is no converter line because
    // no buffer arrived.
    EXPECT_EQ(lines(out).size(), 3);
}

TEST_F(AudioCaptureServiceTest, MicrophoneNotAuthorizedEndsInIdle)
{
    struct Case {
        platform::MicrophoneAuthorization status;
        const char *name;
    };
    const Case cases[] = {
        {platform::MicrophoneAuthorization::notDetermined, "notDetermined"},
        {platform::MicrophoneAuthorization::restricted, "restricted"},
        {platform::MicrophoneAuthorization::denied, "denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The fake probe is given each non-granted authorization in turn.
        probe->microphone = int(c.status);
        appState.setRecordingState(RecordingState::recording);
        appState.setAudioBuffer(std::vector<float>{1, 2, 3});
        testsupport::StdoutCapture out;
        service->startCapture();
        EXPECT_EQ(lines(out), QStringList{QStringLiteral("[AudioCaptureService] mic not granted \u2014 aborting")});
        EXPECT_EQ(appState.recordingState(), RecordingState::idle);
        EXPECT_EQ(appState.audioBuffer(), (std::vector<float>{1, 2, 3})); // left as it was
        EXPECT_FALSE(service->isCapturing());
        // The permission check comes before the capture system is touched, so no session is made.
        // The buffer keeps {1, 2, 3}, unlike the failed starts below, which empty it.
        EXPECT_EQ(system->sessionsMade(), 0);
    }
}

TEST_F(AudioCaptureServiceTest, FailedStartEndsInIdle)
{
    struct Case {
        const char *name;
        bool haveDevice;
        FakeCaptureSystem::Failure failure;
        // For inputThrows this is the CaptureFailure message; for the other cases it is the
        // error's name.
        const char *logged; // after "startCapture failed: "
    };
    const Case cases[] = {
        {"no device", false, FakeCaptureSystem::Failure::none, "noDevice"},
        {"device cannot be opened", true, FakeCaptureSystem::Failure::inputThrows, "Connection refused"},
        {"input rejected", true, FakeCaptureSystem::Failure::inputRejected, "sessionRejectedInput"},
        {"output rejected", true, FakeCaptureSystem::Failure::outputRejected, "sessionRejectedOutput"},
        {"not running", true, FakeCaptureSystem::Failure::notRunning, "sessionFailedToStart"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake per case, so its session count and failure setting do not carry over.
        auto failing = std::make_shared<FakeCaptureSystem>();
        if (!c.haveDevice)
            failing->device.reset();
        failing->failure = c.failure;
        AudioCaptureService failingService(appState, failing);
        appState.setRecordingState(RecordingState::recording);
        appState.setAudioBuffer(std::vector<float>{1, 2, 3});

        testsupport::StdoutCapture out;
        failingService.startCapture();
        EXPECT_EQ(lines(out),
                  QStringList{QStringLiteral("[AudioCaptureService] startCapture failed: ") + QLatin1String(c.logged)});
        EXPECT_EQ(appState.recordingState(), RecordingState::idle);
        // The buffer is emptied even though the start fails. Clearing therefore happens after the
        // permission check and before the session steps.
        EXPECT_TRUE(appState.audioBuffer().empty());
        EXPECT_FALSE(failingService.isCapturing());
        // No session is running, whichever step failed, so delivery is refused.
        EXPECT_FALSE(failing->deliver(SampleBuffer{{48000, 2}, std::vector<float>(960, 0.1f)}));
        failingService.stopCapture(); // nothing runs: silent
        EXPECT_EQ(lines(out).size(), 1);
    }
}

TEST_F(AudioCaptureServiceTest, FormatChangeMakesANewConverterAndKeepsBothParts)
{
    testsupport::StdoutCapture out;
    service->startCapture();
    for (SampleBuffer &b : sineBuffers({48000, 2}, 1.0, 440, {0.5f, 0.5f}, 480))
        ASSERT_TRUE(system->deliver(std::move(b)));
    for (SampleBuffer &b : sineBuffers({44100, 1}, 1.0, 440, {0.1f}, 441))
        ASSERT_TRUE(system->deliver(std::move(b)));
    service->stopCapture();

    const QStringList logged = lines(out);
    EXPECT_EQ(logged.filter(QStringLiteral("converter created")),
              (QStringList{
                  QStringLiteral("[CaptureSessionBackend] converter created: 48000.0Hz 2ch \u2192 16kHz mono"),
                  QStringLiteral("[CaptureSessionBackend] converter created: 44100.0Hz 1ch \u2192 16kHz mono"),
              }));
    const std::vector<float> &samples = appState.audioBuffer();
    ASSERT_NEAR(double(samples.size()), 32000, 2);
    // The loud second comes first, the quiet one after it.
    EXPECT_NEAR(rms(samples, 1000, 15000), 0.5 / std::sqrt(2), 0.01);
    EXPECT_NEAR(rms(samples, 17000, 31000), 0.1 / std::sqrt(2), 0.01);
}

TEST_F(AudioCaptureServiceTest, UnconvertibleBuffersAreDroppedAndTheRecordingGoesOn)
{
    testsupport::StdoutCapture out;
    service->startCapture();
    // A sample rate of 0 cannot be converted. Its buffers are dropped while the session keeps
    // running.
    const SampleBuffer bad{{0, 2}, std::vector<float>(960, 0.5f)};
    ASSERT_TRUE(system->deliver(bad));
    ASSERT_TRUE(system->deliver(bad)); // tried again, and announced again
    ASSERT_TRUE(system->deliver(SampleBuffer{{48000, 2}, {}})); // no frames
    for (SampleBuffer &b : sineBuffers({48000, 2}, 0.5, 440, {0.5f, 0.5f}, 480))
        ASSERT_TRUE(system->deliver(std::move(b)));
    service->stopCapture();

    const QString failed =
        QStringLiteral("[CaptureSessionBackend] converter creation failed for format: 0 Hz, 2 ch, 32-bit float, interleaved");
    // The failure is not remembered: each bad buffer tries again and logs again.
    EXPECT_EQ(lines(out).filter(QStringLiteral("converter creation failed")), (QStringList{failed, failed}));
    // Only the 0.5 s of good audio counts: 0.5 × 16000 = 8000 samples.
    EXPECT_NEAR(double(appState.audioBuffer().size()), 8000, 2);
}

TEST_F(AudioCaptureServiceTest, StartWhileCapturingChangesNothing)
{
    service->startCapture();
    for (SampleBuffer &b : sineBuffers({48000, 2}, 0.5, 440, {0.5f, 0.5f}, 480))
        ASSERT_TRUE(system->deliver(std::move(b)));

    testsupport::StdoutCapture out;
    service->startCapture();
    // The second start logs one line, makes no second session, and keeps the first session's
    // samples.
    EXPECT_EQ(lines(out), QStringList{QStringLiteral("[AudioCaptureService] already capturing \u2014 ignoring")});
    EXPECT_EQ(system->sessionsMade(), 1);
    EXPECT_TRUE(service->isCapturing());

    service->stopCapture(); // the samples before the second start are all still there
    EXPECT_NEAR(double(appState.audioBuffer().size()), 8000, 2);
}

TEST_F(AudioCaptureServiceTest, AbortDropsTheRecordingSilently)
{
    appState.setAudioBuffer(std::vector<float>{1, 2, 3});
    testsupport::StdoutCapture out;
    service->startCapture();
    for (SampleBuffer &b : sineBuffers({48000, 2}, 0.5, 440, {0.5f, 0.5f}, 480))
        ASSERT_TRUE(system->deliver(std::move(b)));

    service->abortCapture();
    const QStringList started{
        QStringLiteral("[CaptureSessionBackend] capture started \u2014 device: Fake Microphone"),
        QStringLiteral("[AudioCaptureService] capture started"),
        QStringLiteral("[CaptureSessionBackend] converter created: 48000.0Hz 2ch \u2192 16kHz mono"),
    };
    // Abort drops the samples and logs nothing.
    EXPECT_EQ(lines(out), started); // the abort itself says nothing
    EXPECT_FALSE(service->isCapturing());
    EXPECT_TRUE(appState.audioBuffer().empty()); // emptied by the start, never filled
    // Abort ends the session, so the fake refuses further buffers.
    EXPECT_FALSE(system->deliver(SampleBuffer{{48000, 2}, std::vector<float>(960, 0.1f)}));
    service->stopCapture(); // nothing to stop: silent
    service->abortCapture(); // runs with no capture under way too
    EXPECT_FALSE(service->isCapturing());
    EXPECT_EQ(lines(out), started);

    // The aborted recording does not leak into the next one.
    service->startCapture();
    service->stopCapture();
    // The next recording starts empty, with none of the aborted samples.
    EXPECT_EQ(lines(out).last(), QStringLiteral("[AudioCaptureService] delivered 0 samples (0.0s)"));
}

// The back end on its own: a start ends the session that was running, and
// the new session's buffers go to the new store only.
TEST(CaptureSessionBackendTest, StartStopsTheRunningSessionFirst)
{
    auto system = std::make_shared<FakeCaptureSystem>();
    CaptureSessionBackend backend(system);
    auto first = std::make_shared<AudioBufferStorage>();
    auto second = std::make_shared<AudioBufferStorage>();

    // start is called on the backend's session queue. sync runs the call and waits for it before
    // the test goes on.
    backend.sessionQueue().sync([&] { backend.start(first); });
    for (SampleBuffer &b : sineBuffers({48000, 2}, 0.1, 440, {0.5f, 0.5f}, 480))
        ASSERT_TRUE(system->deliver(std::move(b)));
    backend.sessionQueue().sync([&] { backend.start(second); });
    EXPECT_TRUE(backend.isCapturing());
    // Session 1 is stopped and destroyed before session 2 is made.
    EXPECT_EQ(system->events(), (std::vector<std::string>{"make 1", "input 1 on capture.session", "start 1", "stop 1",
                                                          "gone 1", "make 2", "input 2 on capture.session",
                                                          "start 2"}));
    for (SampleBuffer &b : sineBuffers({48000, 2}, 0.2, 440, {0.5f, 0.5f}, 480))
        ASSERT_TRUE(system->deliver(std::move(b)));
    backend.sessionQueue().sync([&] { backend.stop(); });
    EXPECT_FALSE(backend.isCapturing());

    // 0.1 s and 0.2 s at 16 kHz give 1600 and 3200 samples. Each store holds only its own
    // session's buffers.
    EXPECT_NEAR(double(first->take().size()), 1600, 2);
    EXPECT_NEAR(double(second->take().size()), 3200, 2);
}
