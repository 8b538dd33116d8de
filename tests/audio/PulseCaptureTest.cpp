// Recording through the real PulseAudio server of the desktop session: a
// spoken sentence played into the null sink is recorded from its monitor.

#include "AppState.h"
#include "AudioCaptureService.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>

namespace {

bool run(const QString &program, const QStringList &arguments, int timeoutMs = 20000)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not finish";
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << process.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

std::vector<float> readFloats(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> samples(size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

struct Match {
    long lag = 0;          // where the clip starts in the recording, in samples
    double correlation = 0; // normalised, over the part of the clip that was recorded
};

// Normalised correlation of `clip` with `recording` when the clip starts at
// `lag`; 0 when they overlap by less than half the clip.
double correlationAt(const std::vector<float> &recording, const std::vector<float> &clip, long lag)
{
    double xy = 0, xx = 0, yy = 0;
    const long from = std::max(0L, -lag);
    const long to = std::min(long(clip.size()), long(recording.size()) - lag);
    if (to - from < long(clip.size()) / 2)
        return 0;
    for (long i = from; i < to; ++i) {
        const double x = recording[size_t(i + lag)];
        const double y = clip[size_t(i)];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// Block means of `factor` samples: a crude low-pass, enough to find a lag.
std::vector<float> decimate(const std::vector<float> &v, size_t factor)
{
    std::vector<float> out(v.size() / factor);
    for (size_t i = 0; i < out.size(); ++i) {
        float sum = 0;
        for (size_t j = 0; j < factor; ++j)
            sum += v[i * factor + j];
        out[i] = sum / float(factor);
    }
    return out;
}

// The lag at which `clip` best lines up with `recording`, between -maxEarly
// and +maxLate samples: found on signals decimated by 8, then refined.
Match bestMatch(const std::vector<float> &recording, const std::vector<float> &clip, long maxEarly, long maxLate)
{
    constexpr long kFactor = 8;
    const std::vector<float> coarseRecording = decimate(recording, kFactor);
    const std::vector<float> coarseClip = decimate(clip, kFactor);
    long coarseLag = 0;
    double coarseBest = -1;
    for (long lag = -maxEarly / kFactor; lag <= maxLate / kFactor; ++lag) {
        const double c = correlationAt(coarseRecording, coarseClip, lag);
        if (c > coarseBest) {
            coarseBest = c;
            coarseLag = lag;
        }
    }
    Match best;
    for (long lag = coarseLag * kFactor - 2 * kFactor; lag <= coarseLag * kFactor + 2 * kFactor; ++lag) {
        const double c = correlationAt(recording, clip, lag);
        if (c > best.correlation)
            best = {lag, c};
    }
    return best;
}

} // namespace

TEST(PulseCaptureTest, PlayedSentenceArrivesAsSixteenKilohertzMono)
{
    if (!testsupport::inDesktopSession())
        GTEST_SKIP() << "needs the desktop session's audio server";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString clip = dir.filePath(QStringLiteral("clip.wav"));
    const QString reference = dir.filePath(QStringLiteral("reference.f32"));
    ASSERT_TRUE(run(QStringLiteral("espeak-ng"),
                    {QStringLiteral("-w"), clip,
                     QStringLiteral("The quick brown fox jumps over the lazy dog near the river bank.")}));
    // The reference: the same clip resampled to 16 kHz mono float by sox.
    ASSERT_TRUE(run(QStringLiteral("sox"), {clip, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"),
                                            QStringLiteral("1"), QStringLiteral("-e"), QStringLiteral("floating-point"),
                                            QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("-t"),
                                            QStringLiteral("raw"), reference}));
    const std::vector<float> expected = readFloats(reference);
    ASSERT_GT(expected.size(), 16000u);

    AppState appState; // the real microphone probe
    AudioCaptureService service(appState);
    appState.setRecordingState(RecordingState::recording);
    testsupport::StdoutCapture out;
    service.startCapture();
    ASSERT_TRUE(service.isCapturing()) << out.text().toStdString();
    ASSERT_TRUE(run(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=20"), clip}));
    service.stopCapture();

    const QString log = out.text();
    EXPECT_TRUE(log.contains(QStringLiteral("[CaptureSessionBackend] capture started \u2014 device: Monitor of ")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[AudioCaptureService] capture started\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("[CaptureSessionBackend] converter created: 48000.0Hz 2ch \u2192 16kHz mono\n")));
    const std::vector<float> &recorded = appState.audioBuffer();
    EXPECT_TRUE(log.contains(QStringLiteral("[AudioCaptureService] delivered %1 samples (%2s)\n")
                                 .arg(recorded.size())
                                 .arg(double(recorded.size()) / 16000, 0, 'f', 1)));

    const double clipSeconds = double(expected.size()) / 16000;
    const double recordedSeconds = double(recorded.size()) / 16000;
    EXPECT_NEAR(recordedSeconds, clipSeconds, 0.1 * clipSeconds);

    // Up to 0.3 s of the clip may be played before the recording runs, and up
    // to 1 s of silence may come before it.
    const Match match = bestMatch(recorded, expected, 4800, 16000);
    EXPECT_GT(match.correlation, 0.9) << "at lag " << match.lag;
    std::cout << "recorded " << recordedSeconds << " s for a " << clipSeconds << " s clip; correlation "
              << match.correlation << " at lag " << match.lag << " samples" << std::endl;
}
