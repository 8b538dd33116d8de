// Peak memory of the program's two models together, in the order the
// application meets them: the speech model and the clean-up model load at the
// same time (the speech model with its prewarm), then dictations of 5 s and of
// 60 s (the longest the pipeline transcribes) are transcribed, each followed by
// a clean-up of the longest transcript the cleaner takes. Both models have the
// real shapes (base.en and Qwen2.5-0.5B) and random weights, so the speech
// decoder runs to whisper.cpp's own limit of tokens in every window and the
// clean-up answer to the cleaner's limit: the most memory either can take.
//
// Beside it, upstream whisper.cpp (the same source built with upstream's
// defaults, bench/transcribe/upstream) transcribes the same clips in a child
// process, for the speech side's ratio to upstream.
//
//   bench_memory
#include "CleanupFixture.h"
#include "SpeechClips.h"
#include "UpstreamWhisper.h"

#include <lm/ModelContainer.h>
#include <lm/Qwen2Model.h>
#include <speech/WhisperEngine.h>
#include <threads/ThreadPolicy.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double goalMiB = 600;
// The cleaner's limits (PelloraDedurev/MLXTextCleaner.h): the transcript's
// characters, the answer's tokens and the cache positions they need.
constexpr size_t cleanerInputCharacters = 1000;
constexpr int cleanerAnswerTokens = 200;
constexpr int cleanerContextPositions = 1536;

double statusMiB(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
    return 0;
}

void report(const char *stage)
{
    std::printf("%-52s RSS %4.0f MiB, peak %4.0f MiB\n", stage, statusMiB("VmRSS:"), statusMiB("VmHWM:"));
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    const std::string speechModel = BENCH_WHISPER_MODEL_FILE;
    if (!bench::ensureSpeechModel(speechModel, PELLORA_PYTHON3, BENCH_WHISPER_MODEL_SCRIPT))
        return 1;
    const std::filesystem::path cleanupModel = bench::ensureModel("qwen2.5-0.5b-random", "");
    speech::configureLogging(false, speech::LogLevel::error, {});
    report("at start");

    std::unique_ptr<speech::WhisperEngine> whisper;
    std::string speechError;
    std::shared_ptr<const lm::Qwen2Model> model;
    {
        std::thread speechLoad([&] {
            auto loaded = speech::WhisperEngine::load(speechModel, true);
            if (!loaded) {
                speechError = loaded.error().message;
                return;
            }
            whisper = std::move(loaded).value();
            if (auto warmed = whisper->prewarm(); !warmed)
                speechError = warmed.error().message;
        });
        model = lm::Qwen2Model::load(cleanupModel);
        speechLoad.join();
    }
    if (!whisper || !speechError.empty()) {
        std::fprintf(stderr, "speech model: %s\n", speechError.c_str());
        return 1;
    }
    report("both models loaded, speech model prewarmed");

    lm::ContainerOptions options;
    options.contextSize = cleanerContextPositions;
    lm::ModelContainer container(model, std::make_shared<bench::WordTokenizer>(), {}, options);
    std::string transcript;
    for (const std::string &t : bench::transcripts)
        transcript += (transcript.empty() ? "" : " ") + t;
    transcript.resize(std::min(transcript.size(), cleanerInputCharacters));

    bench::UpstreamWhisper upstream(BENCH_UPSTREAM_PROGRAM, speechModel);
    double upstreamPeak = 0;
    for (double clip : {5.0, 60.0}) {
        const std::vector<float> samples = bench::noise(clip);
        if (auto result = whisper->transcribe(samples); !result) {
            std::fprintf(stderr, "transcription failed: %s\n", result.error().message.c_str());
            return 1;
        }
        if (auto call = upstream.transcribe(threads::engineThreadCount(), 0, clip, 0))
            upstreamPeak = call->peakMiB;
        char stage[96];
        std::snprintf(stage, sizeof stage, "%.0f s dictation transcribed", clip);
        report(stage);

        lm::UserInput input;
        input.messages = {{{"role", "user"}, {"content", bench::instruction + transcript}}};
        lm::GenerateParameters parameters;
        parameters.maxTokens = cleanerAnswerTokens;
        const lm::GenerationInfo info = container.generate(container.prepare(input), parameters, [](const auto &) {});
        std::snprintf(stage, sizeof stage, "cleaned up (%d prompt tokens, %d answer tokens)", info.promptTokens,
                      info.generatedTokens);
        report(stage);
    }

    const double peak = statusMiB("VmHWM:");
    std::printf("\nweights: speech model file %.0f MiB, clean-up model %.0f MiB\n",
                std::filesystem::file_size(speechModel) / 1048576.0, model->weightBytes() / 1048576.0);
    if (upstreamPeak > 0)
        std::printf("upstream whisper.cpp alone, the same two dictations: peak %.0f MiB\n", upstreamPeak);
    std::printf("goal, both models: peak %.0f MiB / %.0f MiB = %.2f of the goal (%s)\n", peak, goalMiB, peak / goalMiB,
                peak <= goalMiB ? "met" : "MISSED");
    return 0;
}
