// Transcribes noise with upstream whisper.cpp, one request per input line,
// with the decoding settings of our speech engine (greedy at temperature 0
// without fallbacks, no timestamps, no context, English).
//
//   upstream_transcribe MODEL
//   stdin:  THREADS MAX_TOKENS CLIP_SECONDS AUDIO_CTX   (one call each)
//   stdout: SECONDS PEAK_RSS_KIB                        (after each call)
// A first line "ready PEAK_RSS_KIB" follows the model's load.
#include "SpeechClips.h"

#include <whisper.h>

#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// This program's own peak (VmHWM): unlike getrusage's, it does not carry the
// peak of the process that started it over from before exec.
long peakRssKib()
{
    long kib = 0;
    if (std::FILE *status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmHWM: %ld", &kib) == 1)
                break;
        std::fclose(status);
    }
    return kib;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODEL\n", argv[0]);
        return 2;
    }
    whisper_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    whisper_context *ctx = whisper_init_from_file_with_params(argv[1], cparams);
    if (!ctx) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    std::printf("ready %ld\n", peakRssKib());
    std::fflush(stdout);

    int threads = 0, tokens = 0, audioCtx = 0;
    double clip = 0;
    while (std::scanf("%d %d %lf %d", &threads, &tokens, &clip, &audioCtx) == 4) {
        const std::vector<float> samples = bench::noise(clip);
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        params.n_threads = threads;
        params.audio_ctx = audioCtx;
        params.max_tokens = tokens;
        params.no_timestamps = true;
        params.no_context = true;
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        params.temperature = 0.0f;
        params.temperature_inc = 0.0f;
        params.language = "en";
        const auto start = std::chrono::steady_clock::now();
        const int rc = whisper_full(ctx, params, samples.data(), int(samples.size()));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (rc != 0) {
            std::fprintf(stderr, "whisper_full failed (%d)\n", rc);
            return 1;
        }
        std::printf("%.6f %ld\n", seconds, peakRssKib());
        std::fflush(stdout);
    }
    whisper_free(ctx);
    return 0;
}
