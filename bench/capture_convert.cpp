// capture_convert: the cost of turning captured audio into 16 kHz mono float,
// as a fraction of real time on one core. A minute of 48 kHz stereo speech-
// like signal is fed in 10 ms buffers, as the capture's samples thread does
// while recording. Goal: under 0.5 % of one core.

#include <AudioConverter.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

int main()
{
    using platform::audio::AudioConverter;
    using platform::audio::AudioFormat;

    const AudioFormat format{48000, 2};
    const double seconds = 60;
    const size_t frames = size_t(seconds * format.sampleRate);
    const size_t piece = 480; // 10 ms

    // A vowel-like tone with noise, different on each channel.
    std::vector<float> input(frames * format.channels);
    std::mt19937 random(42);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (size_t f = 0; f < frames; ++f) {
        const double t = double(f) / format.sampleRate;
        const float voice = float(0.3 * std::sin(2 * std::numbers::pi * 180 * t) + 0.1 * std::sin(2 * std::numbers::pi * 900 * t));
        input[2 * f] = voice + noise(random);
        input[2 * f + 1] = 0.7f * voice + noise(random);
    }

    std::vector<double> runs;
    size_t produced = 0;
    for (int run = 0; run < 7; ++run) {
        const auto begin = std::chrono::steady_clock::now();
        AudioConverter converter(format);
        std::vector<float> out;
        std::vector<float> recording;
        recording.reserve(size_t(seconds * 16000) + 1024);
        for (size_t at = 0; at < frames; at += piece) {
            const size_t n = std::min(piece, frames - at);
            converter.convert(input.data() + at * format.channels, n, out);
            recording.insert(recording.end(), out.begin(), out.end());
        }
        converter.flush(recording);
        const auto end = std::chrono::steady_clock::now();
        runs.push_back(std::chrono::duration<double>(end - begin).count());
        produced = recording.size();
    }
    std::sort(runs.begin(), runs.end());
    const double median = runs[runs.size() / 2];
    const double percent = 100.0 * median / seconds;
    std::printf("capture_convert: %.0f s of %.0f Hz %u ch -> %zu samples of 16 kHz mono in %.1f ms (median of %zu)\n",
                seconds, format.sampleRate, format.channels, produced, median * 1000, runs.size());
    std::printf("capture_convert: %.3f %% of real time on one core; goal < 0.5 %% (%.2f of the goal)\n", percent,
                percent / 0.5);
    return 0;
}
