// Recording through the real PulseAudio server of the desktop session: a
// spoken sentence played into the null sink is recorded from its monitor.

#include "AppState.h"
#include "AudioCaptureService.h"
#include "TestSupport.h"
#include "WatchedPulseCapture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {
QString printfSeconds(size_t samples)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", double(samples) / 16000);
    return QString::fromLatin1(text);
}
} // namespace

namespace {

bool run(const QString &program, const QStringList &arguments,
         int timeoutMs = int(std::chrono::milliseconds(testsupport::eventBound).count()))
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
    long lag = 0;           // where the clip's first sample lies in the recording
    double correlation = 0; // normalised
};

// Normalised correlation of `segment` with the recording at `position`; 0
// unless the segment lies wholly inside the recording.
double correlationAt(const std::vector<float> &recording, const std::vector<float> &segment, long position)
{
    if (position < 0 || position + long(segment.size()) > long(recording.size()))
        return 0;
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < segment.size(); ++i) {
        const double x = recording[size_t(position) + i];
        const double y = segment[i];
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

// Where `segment`, taken at `offset` in the clip, best lines up with the
// recording, for clip lags between minLag and maxLag samples: found on signals
// decimated by 8, then refined at full rate.
Match bestMatch(const std::vector<float> &recording, const std::vector<float> &segment, long offset, long minLag,
                long maxLag)
{
    constexpr long kFactor = 8;
    const std::vector<float> coarseRecording = decimate(recording, kFactor);
    const std::vector<float> coarseSegment = decimate(segment, kFactor);
    long coarseLag = 0;
    double coarseBest = -1;
    for (long lag = minLag / kFactor; lag <= maxLag / kFactor; ++lag) {
        const double c = correlationAt(coarseRecording, coarseSegment, offset / kFactor + lag);
        if (c > coarseBest) {
            coarseBest = c;
            coarseLag = lag * kFactor;
        }
    }
    Match best;
    for (long lag = coarseLag - 2 * kFactor; lag <= coarseLag + 2 * kFactor; ++lag) {
        const double c = correlationAt(recording, segment, offset + lag);
        if (c > best.correlation)
            best = {lag, c};
    }
    return best;
}

double rms(const std::vector<float> &v)
{
    double sum = 0;
    for (float x : v)
        sum += double(x) * x;
    return v.empty() ? 0 : std::sqrt(sum / double(v.size()));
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

    float clipPeak = 0;
    for (float x : expected)
        clipPeak = std::max(clipPeak, std::fabs(x));
    const float loud = 0.1f * clipPeak;
    const long clipFirstLoud =
        long(std::find_if(expected.begin(), expected.end(), [&](float x) { return std::fabs(x) > loud; }) - expected.begin());

    AppState appState; // the real microphone probe
    auto watch = std::make_shared<WatchedPulseCapture>(loud);
    AudioCaptureService service(appState, watch);
    appState.setRecordingState(RecordingState::recording);
    testsupport::StdoutCapture out;
    service.startCapture();
    ASSERT_TRUE(service.isCapturing()) << out.text().toStdString();
    // Played once the recording runs, with a playback buffer deep enough that
    // a busy machine never lets it run dry (which would put gaps in the clip).
    ASSERT_TRUE(testsupport::waitUntil([&] { return watch->framesDelivered() > 0; }));
    ASSERT_TRUE(run(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=1000"), clip}));
    // Stopped once the whole clip, counted from its first loud frame, and a
    // quarter second more have reached the service, however late that is.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const double rate = watch->sampleRate();
        return watch->firstLoudFrame() >= 0
            && watch->framesDelivered()
            >= watch->firstLoudFrame() + (long long)(rate * (double(expected.size() - size_t(clipFirstLoud)) / 16000 + 0.25));
    })) << "frames " << watch->framesDelivered() << ", first loud " << watch->firstLoudFrame();
    service.stopCapture();

    const QString log = out.text();
    EXPECT_TRUE(log.contains(QStringLiteral("[CaptureSessionBackend] capture started \u2014 device: Monitor of ")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[AudioCaptureService] capture started\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("[CaptureSessionBackend] converter created: 48000.0Hz 2ch \u2192 16kHz mono\n")));
    const std::vector<float> &recorded = appState.audioBuffer();
    EXPECT_TRUE(log.contains(QStringLiteral("[AudioCaptureService] delivered %1 samples (%2s)\n")
                                 .arg(recorded.size())
                                 .arg(printfSeconds(recorded.size()))));

    // Every frame the server delivered, as one 16 kHz sample (the converter
    // may hold back a few milliseconds of its filter).
    const double clipSeconds = double(expected.size()) / 16000;
    const double recordedSeconds = double(recorded.size()) / 16000;
    const double deliveredSeconds = double(watch->framesDelivered()) / watch->sampleRate();
    EXPECT_NEAR(recordedSeconds, deliveredSeconds, 0.02);

    // The clip, a quarter second at a time, must be found in the recording
    // where its first loud sound arrived, give or take 0.3 s. Piece by piece,
    // because a server starved of CPU can shift the stream by a few
    // milliseconds now and then.
    const long arrival = long(double(watch->firstLoudFrame()) * 16000 / watch->sampleRate()) - clipFirstLoud;
    constexpr size_t kPiece = 4000;
    std::vector<std::vector<float>> pieces;
    std::vector<long> offsets;
    double loudest = 0;
    for (size_t at = 0; at + kPiece <= expected.size(); at += kPiece) {
        pieces.emplace_back(expected.begin() + long(at), expected.begin() + long(at + kPiece));
        offsets.push_back(long(at));
        loudest = std::max(loudest, rms(pieces.back()));
    }
    std::vector<Match> matches;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (rms(pieces[i]) > 0.1 * loudest) // voiced; a pause matches anywhere
            matches.push_back(bestMatch(recorded, pieces[i], offsets[i], arrival - 4800, arrival + 4800));
    }
    ASSERT_GE(matches.size(), 6u);
    size_t matching = 0;
    long minLag = matches.front().lag, maxLag = minLag;
    std::string summary;
    for (const Match &m : matches) {
        matching += m.correlation > 0.8 ? 1 : 0;
        minLag = std::min(minLag, m.lag);
        maxLag = std::max(maxLag, m.lag);
        summary += " " + std::to_string(m.correlation).substr(0, 5) + "@" + std::to_string(m.lag);
    }
    // Two in three voiced pieces. When a playback stream joins, the server
    // rewinds the sink and re-renders a few tens of milliseconds; a monitor
    // recording keeps what was rendered first, so for a moment around there
    // (seen here about one run in five, 0.75-1.5 s into the clip) the pieces
    // match worse. The timing stays in step, which the next check holds to.
    EXPECT_GE(matching * 3, matches.size() * 2) << summary;
    EXPECT_LT(maxLag - minLag, 1600) << summary;            // in step: the same rate throughout
    std::cout << "recorded " << recordedSeconds << " s for a " << clipSeconds << " s clip; pieces" << summary
              << std::endl;
}
