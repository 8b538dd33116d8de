// Transcription speed of the speech engine on a model with the real base.en
// shapes and random weights: real-time factor for 5 s and 30 s clips at 2 and
// 8 threads, with the full 30 s encoder window and with the window cut to the
// clip (whisper.cpp's audio_ctx), the time of the prewarm call and peak RSS.
//
// Random weights never emit the end-of-text token, so every window decodes
// until the token cap; real speech of 5 s is about 15-25 tokens. The cap is
// printed with the figures.
//
//   bench_transcribe [--model FILE] [--tokens N] [--reps N]
#include <speech/WhisperEngine.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // kB on Linux
}

std::vector<float> noise(double durationSeconds)
{
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> samples(size_t(durationSeconds * 16000));
    for (float &s : samples)
        s = dist(rng);
    return samples;
}

// The encoder window that just covers the clip: 50 frames per second.
int cutWindow(double durationSeconds)
{
    return std::min(1500, int(durationSeconds * 50.0 + 0.999));
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string model = BENCH_MODEL_FILE;
    int tokens = 24;
    int reps = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--model"))
            model = argv[i + 1];
        else if (!std::strcmp(argv[i], "--tokens"))
            tokens = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--reps"))
            reps = std::max(1, std::atoi(argv[i + 1]));
    }

    if (!std::filesystem::exists(model)) {
        std::printf("writing a random-weight base.en model to %s\n", model.c_str());
        const std::string command = std::string("\"") + BENCH_PYTHON3 + "\" \"" + BENCH_MODEL_SCRIPT + "\" \"" + model
            + "\" --shape base.en";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "cannot write the model (python3 with numpy is needed)\n");
            return 1;
        }
    }

    speech::configureLogging(false, speech::LogLevel::error, {});
    const double rssBefore = peakRssMiB();
    auto t0 = Clock::now();
    auto loaded = speech::WhisperEngine::load(model, true);
    if (!loaded) {
        std::fprintf(stderr, "load failed: %s\n", loaded.error().message.c_str());
        return 1;
    }
    auto engine = std::move(loaded).value();
    const double loadTime = seconds(Clock::now() - t0);
    t0 = Clock::now();
    if (auto warmed = engine->prewarm(); !warmed) {
        std::fprintf(stderr, "prewarm failed: %s\n", warmed.error().message.c_str());
        return 1;
    }
    const double prewarmTime = seconds(Clock::now() - t0);

    std::printf("model: %s (base.en shapes, random weights)\n", model.c_str());
    if (std::FILE *load = std::fopen("/proc/loadavg", "r")) {
        double one = 0, five = 0, fifteen = 0;
        if (std::fscanf(load, "%lf %lf %lf", &one, &five, &fifteen) == 3)
            std::printf("machine load average %.1f / %.1f / %.1f (1 / 5 / 15 min; other work slows the figures)\n",
                        one, five, fifteen);
        std::fclose(load);
    }
    std::printf("load %.3f s, prewarm (first call, 1 s of silence, the thread policy's count) %.3f s\n", loadTime,
                prewarmTime);
    std::printf("decoding capped at %d tokens per window (random weights never stop on their own); "
                "median of %d runs\n\n",
                tokens, reps);
    std::printf("%-6s %-8s %-14s %10s %8s\n", "clip", "threads", "window", "time (s)", "RTF");

    double fiveAtEight = 0, fiveAtTwo = 0;
    for (double clip : {5.0, 30.0}) {
        const std::vector<float> samples = noise(clip);
        for (int threads : {2, 8}) {
            for (bool cut : {false, true}) {
                speech::DecodeOptions options;
                options.threads = threads;
                options.maxTokens = tokens;
                options.audioContext = cut ? cutWindow(clip) : 0;
                std::vector<double> times;
                for (int r = 0; r < reps; ++r) {
                    const auto start = Clock::now();
                    auto result = engine->transcribe(samples, options);
                    times.push_back(seconds(Clock::now() - start));
                    if (!result) {
                        std::fprintf(stderr, "transcription failed: %s\n", result.error().message.c_str());
                        return 1;
                    }
                }
                std::sort(times.begin(), times.end());
                const double median = times[times.size() / 2];
                char window[32];
                std::snprintf(window, sizeof window, cut ? "cut (%d)" : "full (%d)", cut ? cutWindow(clip) : 1500);
                std::printf("%4.0f s %-8d %-14s %10.3f %8.3f\n", clip, threads, window, median, median / clip);
                if (clip == 5.0 && !cut)
                    (threads == 8 ? fiveAtEight : fiveAtTwo) = median;
            }
        }
    }

    std::printf("\npeak RSS %.0f MiB (%.0f MiB before loading)\n", peakRssMiB(), rssBefore);
    std::printf("goal, 5 s clip, full window, 8 threads: %.3f s / 0.45 s = %.2f of the goal (%s)\n", fiveAtEight,
                fiveAtEight / 0.45, fiveAtEight <= 0.45 ? "met" : "missed");
    std::printf("goal, 5 s clip, full window, 2 threads: %.3f s / 1.5 s = %.2f of the goal (%s)\n", fiveAtTwo,
                fiveAtTwo / 1.5, fiveAtTwo <= 1.5 ? "met" : "missed");
    return 0;
}
