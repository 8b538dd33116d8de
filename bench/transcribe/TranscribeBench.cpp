// Transcription speed and memory of the speech engine on a model with the real
// base.en shapes and random weights, side by side with upstream whisper.cpp
// (the same source tree built with upstream's defaults and the same llamafile
// kernels, run in a child process: upstream/) on the same file, clip and
// decoding settings. The two sides take turns call by call, so a change in
// the machine's load meets both; medians.
//
// Random weights never emit the end-of-text token, so every window decodes
// until the token cap; real speech of 5 s is about 15-25 tokens. The cap is
// printed with the figures.
//
//   bench_transcribe [--model FILE] [--tokens N] [--reps N] [--upstream PROGRAM]
#include "SpeechClips.h"
#include "UpstreamWhisper.h"

#include <speech/WhisperEngine.h>
#include <threads/ThreadPolicy.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// The encoder window that just covers the clip: 50 frames per second.
int cutWindow(double durationSeconds)
{
    return std::min(1500, int(durationSeconds * 50.0 + 0.999));
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Row {
    double clip;
    int threads; // 0: the policy's count for each call (upstream: the policy's count on idle cores)
    bool cut;
};

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN); // a failed upstream child is reported, not fatal
    std::string model = BENCH_MODEL_FILE;
    std::string upstreamProgram = BENCH_UPSTREAM_PROGRAM;
    int tokens = 24;
    int reps = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--model"))
            model = argv[i + 1];
        else if (!std::strcmp(argv[i], "--tokens"))
            tokens = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--reps"))
            reps = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--upstream"))
            upstreamProgram = argv[i + 1];
    }

    if (!bench::ensureSpeechModel(model, BENCH_PYTHON3, BENCH_MODEL_SCRIPT))
        return 1;

    speech::configureLogging(false, speech::LogLevel::error, {});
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
    const double loadedPeak = peakRssMiB();

    bench::UpstreamWhisper upstream(upstreamProgram, model);
    if (!upstream.running())
        std::printf("upstream whisper.cpp (%s) did not start: our figures only\n", upstreamProgram.c_str());

    const int idleThreads = threads::engineThreadCount();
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
                "median of %d runs; \"policy\" is the engines' own count for each call (upstream: %d threads)\n\n",
                tokens, reps, idleThreads);
    std::printf("%-6s %-8s %-12s %10s %8s %14s %8s\n", "clip", "threads", "window", "ours (s)", "RTF", "upstream (s)",
                "ratio");

    const Row rows[] = {
        {5, 0, false}, {5, 2, false}, {5, 4, false}, {5, 8, false}, {5, 4, true}, {30, 4, false}, {60, 4, false},
    };
    double policyRatio = 0, fiveAtEight = 0, fiveAtTwo = 0;
    for (const Row &row : rows) {
        const std::vector<float> samples = bench::noise(row.clip);
        speech::DecodeOptions options;
        options.threads = row.threads;
        options.maxTokens = tokens;
        options.audioContext = row.cut ? cutWindow(row.clip) : 0;
        const int upstreamThreads = row.threads > 0 ? row.threads : idleThreads;
        std::vector<double> ours, theirs;
        bool upstreamStalled = false;
        for (int r = 0; r < reps; ++r) {
            // Alternate which side goes first.
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (r % 2 == 0)) {
                    const auto start = Clock::now();
                    auto result = engine->transcribe(samples, options);
                    ours.push_back(seconds(Clock::now() - start));
                    if (!result) {
                        std::fprintf(stderr, "transcription failed: %s\n", result.error().message.c_str());
                        return 1;
                    }
                } else if (!upstreamStalled) {
                    if (auto call = upstream.transcribe(upstreamThreads, tokens, row.clip, options.audioContext)) {
                        theirs.push_back(call->seconds);
                        // On a busy machine upstream's spinning workers can
                        // take minutes a call: one such call says enough.
                        upstreamStalled = call->seconds > 10 * std::max(0.5, median(ours));
                    }
                }
            }
        }
        const double m = median(ours), u = median(theirs);
        char window[32], threadsLabel[16], upstreamCell[32] = "-", ratioCell[16] = "-";
        std::snprintf(window, sizeof window, row.cut ? "cut (%d)" : "full", cutWindow(row.clip));
        std::snprintf(threadsLabel, sizeof threadsLabel, row.threads > 0 ? "%d" : "policy", row.threads);
        if (u > 0) {
            std::snprintf(upstreamCell, sizeof upstreamCell, upstreamStalled ? "%.3f (1 run)" : "%.3f",
                          upstreamStalled ? theirs.back() : u);
            std::snprintf(ratioCell, sizeof ratioCell, "%.2fx", m / u);
        }
        std::printf("%4.0f s %-8s %-12s %10.3f %8.3f %14s %8s\n", row.clip, threadsLabel, window, m, m / row.clip,
                    upstreamCell, ratioCell);
        if (row.clip == 5 && !row.cut) {
            if (row.threads == 0 && u > 0)
                policyRatio = m / u;
            if (row.threads == 8)
                fiveAtEight = m;
            if (row.threads == 2)
                fiveAtTwo = m;
        }
    }

    const double ourPeak = peakRssMiB();
    std::printf("\npeak RSS %.0f MiB (%.0f MiB after load and prewarm)", ourPeak, loadedPeak);
    if (auto last = upstream.transcribe(idleThreads, 1, 1, 0))
        std::printf("; upstream %.0f MiB (%.0f MiB after load): %.2fx", last->peakMiB, upstream.loadedPeakMiB(),
                    ourPeak / last->peakMiB);
    std::printf("\n");
    std::printf("goal, 5 s clip, full window, 8 threads: %.3f s / 0.45 s = %.2f of the goal (%s)\n", fiveAtEight,
                fiveAtEight / 0.45, verdict(fiveAtEight <= 0.45));
    std::printf("goal, 5 s clip, full window, 2 threads: %.3f s / 1.5 s = %.2f of the goal (%s)\n", fiveAtTwo,
                fiveAtTwo / 1.5, verdict(fiveAtTwo <= 1.5));
    if (policyRatio > 0)
        std::printf("goal, 5 s clip on idle cores at the policy's threads: %.2fx upstream whisper.cpp at %d threads / "
                    "1.05x = %.2f of the goal (%s)\n",
                    policyRatio, idleThreads, policyRatio / 1.05, verdict(policyRatio <= 1.05));
    return 0;
}
