#include <AudioConverter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

using platform::audio::AudioConverter;
using platform::audio::AudioFormat;
using platform::audio::ConverterError;

namespace {

// `seconds` of a sine at `hz` in `format`; channel c has amplitude gains[c].
std::vector<float> sine(const AudioFormat &format, double seconds, double hz, const std::vector<float> &gains)
{
    const size_t frames = size_t(std::llround(seconds * format.sampleRate));
    std::vector<float> out(frames * format.channels);
    for (size_t f = 0; f < frames; ++f) {
        const float v = float(std::sin(2 * std::numbers::pi * hz * double(f) / format.sampleRate));
        for (size_t c = 0; c < format.channels; ++c)
            out[f * format.channels + c] = gains[c] * v;
    }
    return out;
}

// Feeds `input` in pieces of `piece` frames, then ends it; returns all output.
std::vector<float> convertAll(const AudioFormat &format, const std::vector<float> &input, size_t piece)
{
    AudioConverter converter(format);
    std::vector<float> all;
    std::vector<float> out;
    const size_t frames = input.size() / format.channels;
    for (size_t at = 0; at < frames; at += piece) {
        const size_t n = std::min(piece, frames - at);
        converter.convert(input.data() + at * format.channels, n, out);
        EXPECT_LE(out.size(), AudioConverter::outputCapacity(n, format.sampleRate));
        all.insert(all.end(), out.begin(), out.end());
    }
    converter.flush(all);
    return all;
}

} // namespace

TEST(AudioConverterTest, OutputCapacityIsExactLengthPlus32)
{
    struct Case {
        size_t frames;
        double rate;
        size_t capacity;
    };
    const Case cases[] = {
        {480, 48000, 192}, // 160 + 32
        {441, 44100, 192},
        {1000, 22050, 758}, // ceil(725.6) + 32
        {1, 48000, 33},     // a partial output frame rounds up
        {0, 48000, 32},
        {100, 8000, 232},   // upsampling doubles the length
    };
    for (const Case &c : cases)
        EXPECT_EQ(AudioConverter::outputCapacity(c.frames, c.rate), c.capacity) << c.frames << " @ " << c.rate;
}

// Downmix is the mean of the channels, the resampled signal keeps its
// frequency and phase, and the length is the input's duration at 16 kHz.
TEST(AudioConverterTest, DownmixesAndResamplesToSixteenKilohertzMono)
{
    struct Case {
        AudioFormat format;
        std::vector<float> gains; // per channel; the mean is what must come out
        double expectedAmplitude;
    };
    const Case cases[] = {
        {{48000, 2}, {0.8f, 0.2f}, 0.5},
        {{44100, 1}, {0.5f}, 0.5},
        {{22050, 1}, {0.3f}, 0.3},
        {{16000, 1}, {0.4f}, 0.4},
        {{96000, 6}, {0.6f, 0.6f, 0.0f, 0.0f, 0.6f, 0.6f}, 0.4},
        {{8000, 2}, {0.1f, 0.5f}, 0.3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format.description());
        const double seconds = 1.0;
        const double hz = 440;
        const std::vector<float> out = convertAll(c.format, sine(c.format, seconds, hz, c.gains), 480);
        EXPECT_NEAR(double(out.size()), seconds * 16000, 2);
        double worst = 0;
        for (size_t i = 800; i + 800 < out.size(); ++i) {
            const double expected = c.expectedAmplitude * std::sin(2 * std::numbers::pi * hz * double(i) / 16000);
            worst = std::max(worst, std::abs(double(out[i]) - expected));
        }
        EXPECT_LT(worst, 0.005);
    }
}

// The resampler keeps its state across buffers: a recording converted in
// small pieces equals the same recording converted in one go.
TEST(AudioConverterTest, PiecewiseConversionMatchesOneGo)
{
    const AudioFormat format{48000, 2};
    // A chirp covers the whole speech band, so a seam at any buffer edge shows.
    std::vector<float> input(48000 * 2);
    for (size_t f = 0; f < 48000; ++f) {
        const double t = double(f) / 48000;
        const float v = float(0.5 * std::sin(2 * std::numbers::pi * (100 * t + 3000 * t * t)));
        input[2 * f] = v;
        input[2 * f + 1] = -0.5f * v;
    }
    const std::vector<float> whole = convertAll(format, input, 48000);
    for (size_t piece : {size_t(1), size_t(7), size_t(480), size_t(1024)}) {
        const std::vector<float> pieces = convertAll(format, input, piece);
        ASSERT_EQ(pieces.size(), whole.size()) << "piece " << piece;
        double worst = 0;
        for (size_t i = 0; i < whole.size(); ++i)
            worst = std::max(worst, double(std::abs(pieces[i] - whole[i])));
        EXPECT_LT(worst, 1e-5) << "piece " << piece;
    }
}

TEST(AudioConverterTest, FlushHandsOverTheTailOnce)
{
    const AudioFormat format{48000, 1};
    AudioConverter converter(format);
    const std::vector<float> input = sine(format, 0.1, 440, {0.5f});
    std::vector<float> out;
    converter.convert(input.data(), input.size(), out);
    const size_t beforeFlush = out.size();
    EXPECT_LT(beforeFlush, 1600u); // the resampler holds some back...
    std::vector<float> tail;
    converter.flush(tail);
    EXPECT_NEAR(double(beforeFlush + tail.size()), 1600, 1); // ...and gives it up at the end
    std::vector<float> again;
    converter.flush(again);
    EXPECT_TRUE(again.empty());
    EXPECT_THROW(converter.convert(input.data(), input.size(), out), ConverterError);
}

TEST(AudioConverterTest, RejectsFormatsItCannotConvert)
{
    const AudioFormat bad[] = {
        {0, 2}, {-48000, 1}, {48000, 0}, {std::nan(""), 1}, {INFINITY, 1}, {48000, AudioFormat::maxChannels + 1},
    };
    for (const AudioFormat &format : bad)
        EXPECT_THROW(AudioConverter{format}, ConverterError) << format.description();
}
