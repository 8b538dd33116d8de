// The clean-up call on a model with the real Qwen2.5-0.5B-Instruct-4bit shapes
// (random weights, MLX 4-bit, written by scripts/make_qwen2_mlx.py): prefill
// and decode speed, time to first token with and without the cached prompt
// prefix, the whole clean-up (prefill + 40 new tokens) against plain greedy
// decoding, peak memory, and how many drafted tokens a step accepts.
//
//   cleanup_latency [--threads 8,2] [--new-tokens 40] [--draft 10] [--rounds 5]
//   cleanup_latency --drafting-only ...          only the copying and rewriting fixtures
//   cleanup_latency --memory [WHISPER_MODEL]   peak memory with the clean-up model (and the speech model)
//
// The two 4-bit layouts (Q4_0 + correction, Q4_1) run side by side, round
// after round, so a busy machine slows both alike; the ratios are the figures.
//
// The tokenizer here is a stand-in with Qwen's special ids that cuts text into
// words and punctuation, so prompts have about the token counts the real
// vocabulary gives.

#include <lm/ModelContainer.h>
#include <lm/Qwen2Model.h>
#include <speech/WhisperEngine.h>

#include "CleanupFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using lm::TokenId;
using bench::ensureModel;
using bench::instruction;
using bench::transcripts;
using bench::WordTokenizer;
using Clock = std::chrono::steady_clock;

long statusKb(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

struct Call {
    lm::GenerationInfo info;
    std::vector<std::string> chunks;
    double seconds = 0;
};

Call run(lm::ModelContainer &c, const std::string &transcript, int newTokens)
{
    lm::UserInput input;
    input.messages = {{{"role", "user"}, {"content", instruction + transcript}}};
    Call call;
    const auto start = Clock::now();
    const lm::LMInput prepared = c.prepare(input);
    lm::GenerateParameters p;
    p.maxTokens = newTokens;
    call.info = c.generate(prepared, p, [&](const lm::GenerationEvent &e) {
        if (e.kind == lm::GenerationEvent::Kind::chunk)
            call.chunks.push_back(e.text);
    });
    call.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return call;
}

std::string joined(const Call &c)
{
    std::string s;
    for (const auto &x : c.chunks)
        s += x;
    return s;
}


// The copying fixture's pairs: each token of the answer is the one the model
// puts after the token before it.
std::vector<std::pair<TokenId, TokenId>> answerPairs(TokenId start, const std::vector<TokenId> &answer)
{
    std::vector<std::pair<TokenId, TokenId>> pairs{{start, answer.front()}};
    for (size_t i = 0; i + 1 < answer.size(); ++i)
        pairs.emplace_back(answer[i], answer[i + 1]);
    pairs.emplace_back(answer.back(), WordTokenizer::imEnd);
    return pairs;
}

std::shared_ptr<const lm::Qwen2Model> bigramModel(const std::string &name,
                                                  const std::vector<std::pair<TokenId, TokenId>> &pairs)
{
    const std::filesystem::path pairsFile = std::filesystem::path(PELLORA_BENCH_DIR) / (name + "-pairs.json");
    {
        std::ofstream out(pairsFile);
        out << "[";
        for (size_t i = 0; i < pairs.size(); ++i)
            out << (i ? "," : "") << "[" << pairs[i].first << "," << pairs[i].second << "]";
        out << "]";
    }
    std::filesystem::remove(std::filesystem::path(PELLORA_BENCH_DIR) / name / "model.safetensors");
    return lm::Qwen2Model::load(ensureModel(name, "--echo --bigram " + pairsFile.string()));
}

Call median(std::vector<Call> calls)
{
    std::sort(calls.begin(), calls.end(), [](const Call &a, const Call &b) { return a.seconds < b.seconds; });
    return calls[calls.size() / 2];
}

double tokensPerStep(const Call &c)
{
    return c.info.decodeSteps ? double(c.info.generatedTokens - 1) / c.info.decodeSteps : 0.0;
}

int memoryReport(const char *whisperModel)
{
    std::printf("RSS at start %ld MiB\n", statusKb("VmRSS:") / 1024);
    std::unique_ptr<speech::WhisperEngine> whisper;
    if (whisperModel) {
        auto loaded = speech::WhisperEngine::load(whisperModel, true);
        if (!loaded) {
            std::fprintf(stderr, "cannot load %s\n", whisperModel);
            return 1;
        }
        whisper = std::move(loaded.value());
        (void)whisper->prewarm();
        std::printf("speech model loaded and prewarmed: RSS %ld MiB, peak %ld MiB\n", statusKb("VmRSS:") / 1024,
                    statusKb("VmHWM:") / 1024);
    }
    auto model = lm::Qwen2Model::load(ensureModel("qwen2.5-0.5b-random", ""));
    std::printf("clean-up model loaded (weights %.0f MiB): RSS %ld MiB, peak %ld MiB\n",
                model->weightBytes() / 1048576.0, statusKb("VmRSS:") / 1024, statusKb("VmHWM:") / 1024);
    lm::ContainerOptions options;
    options.contextSize = 1536; // the cleaner's context
    lm::ModelContainer container(model, std::make_shared<WordTokenizer>(), {}, options);
    run(container, transcripts[0], 40);
    run(container, transcripts[1], 40);
    std::printf("after two clean-ups: RSS %ld MiB, peak %ld MiB (goal with both models <= 600 MiB: ratio %.2f)\n",
                statusKb("VmRSS:") / 1024, statusKb("VmHWM:") / 1024, statusKb("VmHWM:") / 1024 / 600.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> threadCounts{8, 2};
    int newTokens = 40;
    int rounds = 5;
    int maxDraft = lm::ContainerOptions{}.maxDraftTokens;
    bool layoutsToo = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--memory")
            return memoryReport(i + 1 < argc ? argv[i + 1] : nullptr);
        if (a == "--drafting-only") {
            layoutsToo = false;
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (a == "--threads") {
            threadCounts.clear();
            std::stringstream ss(argv[i + 1]);
            for (std::string t; std::getline(ss, t, ',');)
                threadCounts.push_back(std::atoi(t.c_str()));
        } else if (a == "--draft") {
            maxDraft = std::atoi(argv[i + 1]);
        } else if (a == "--new-tokens") {
            newTokens = std::atoi(argv[i + 1]);
        } else if (a == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
        ++i;
    }

    const auto folder = ensureModel("qwen2.5-0.5b-random", "");
    struct Layout {
        const char *name;
        std::shared_ptr<const lm::Qwen2Model> model;
    };
    std::vector<Layout> layouts;
    for (auto [name, layout] : {std::pair{"Q4_0+C", lm::WeightLayout::q4_0Corrected},
                                std::pair{"Q4_1", lm::WeightLayout::q4_1}}) {
        lm::LoadOptions o;
        o.layout = layout;
        const auto start = Clock::now();
        layouts.push_back({name, lm::Qwen2Model::load(folder, o)});
        std::printf("%-7s weights %.0f MiB, loaded in %.2f s%s\n", name, layouts.back().model->weightBytes() / 1048576.0,
                    std::chrono::duration<double>(Clock::now() - start).count(),
                    layouts.back().model->repacked() ? " (repacked for ggml's interleaved kernels)" : "");
    }
    auto tokenizer = std::make_shared<WordTokenizer>();
    const double budgetFor8 = 0.25, budgetFor2 = 0.7, speedupGoal = 2.5;

    for (int threads : layoutsToo ? threadCounts : std::vector<int>{}) {
        std::string load;
        std::getline(std::ifstream("/proc/loadavg"), load);
        std::printf("\n== %d threads (load average %s), medians of %d interleaved rounds ==\n", threads, load.c_str(),
                    rounds);
        struct Runs {
            std::unique_ptr<lm::ModelContainer> fast, plain;
            std::vector<Call> colds, warms, bases;
            std::vector<double> step1, step1Unpadded, step11;
        };
        std::vector<Runs> runs(layouts.size());
        lm::ContainerOptions fast;
        fast.threads = threads;
        fast.maxDraftTokens = maxDraft;
        lm::ContainerOptions plainOptions = fast;
        plainOptions.reusePrefix = false;
        plainOptions.maxDraftTokens = 0;
        lm::ContainerOptions coldOptions = fast;
        coldOptions.reusePrefix = false;
        for (size_t l = 0; l < layouts.size(); ++l) {
            runs[l].fast = std::make_unique<lm::ModelContainer>(layouts[l].model, tokenizer, std::set<std::string>{}, fast);
            runs[l].plain = std::make_unique<lm::ModelContainer>(layouts[l].model, tokenizer, std::set<std::string>{},
                                                                 plainOptions);
            run(*runs[l].fast, "warm", 1); // first touch of the weights and buffers
            run(*runs[l].plain, "warm", 1);
        }
        // Decode step cost: one token (padded to a quantum, as the runtime runs it,
        // and unpadded), and a verifying batch of 11 tokens, at position 120.
        std::vector<TokenId> tokens(11, 1000);
        auto timeStep = [&](lm::InferenceSession &s, int count) {
            std::vector<float> logits;
            const auto start = Clock::now();
            s.evaluate(tokens.data(), count, 120, count, logits);
            return std::chrono::duration<double>(Clock::now() - start).count();
        };
        for (int round = 0; round < rounds; ++round) {
            for (size_t l = 0; l < layouts.size(); ++l) {
                Runs &r = runs[l];
                r.fast->setOptions(coldOptions);
                r.colds.push_back(run(*r.fast, transcripts[0], 1));
                r.fast->setOptions(fast);
                run(*r.fast, transcripts[1], 1); // the previous dictation: caches the instruction
                r.warms.push_back(run(*r.fast, transcripts[0], newTokens));
                r.bases.push_back(run(*r.plain, transcripts[0], newTokens));
                lm::InferenceSession padded(layouts[l].model, 256, threads), unpadded(layouts[l].model, 256, threads, 1);
                timeStep(padded, 1);
                timeStep(unpadded, 1);
                r.step1.push_back(timeStep(padded, 1));
                r.step1Unpadded.push_back(timeStep(unpadded, 1));
                r.step11.push_back(timeStep(padded, 11));
            }
        }
        auto med = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::vector<double> warmSeconds, plainSeconds;
        for (size_t l = 0; l < layouts.size(); ++l) {
            Runs &r = runs[l];
            std::vector<Call> colds = r.colds;
            std::sort(colds.begin(), colds.end(),
                      [](const Call &a, const Call &b) { return a.info.promptSeconds < b.info.promptSeconds; });
            const Call &cold = colds[colds.size() / 2];
            const Call warm = median(r.warms), base = median(r.bases);
            bool same = true;
            for (size_t i = 0; i < r.warms.size(); ++i)
                same = same && joined(r.warms[i]) == joined(r.bases[i]);
            warmSeconds.push_back(warm.seconds);
            plainSeconds.push_back(base.seconds);
            std::printf("%-7s prompt %d tokens, prefill %.0f tok/s; first token %.0f ms cold, %.0f ms with the cached "
                        "prefix\n",
                        layouts[l].name, cold.info.promptTokens, cold.info.promptTokens / cold.info.promptSeconds,
                        cold.info.promptSeconds * 1000, warm.info.promptSeconds * 1000);
            std::printf("        decode step %.1f ms (unpadded %.1f ms, ratio %.2f); batch of 11: %.1f ms = %.2f steps\n",
                        med(r.step1) * 1000, med(r.step1Unpadded) * 1000, med(r.step1) / med(r.step1Unpadded),
                        med(r.step11) * 1000, med(r.step11) / med(r.step1));
            std::printf("        clean-up (prefill + %d tokens): %.0f ms with prefix reuse and drafting (%.2f tokens/step), "
                        "%.0f ms plain greedy; speed-up %.2fx (goal %.1fx: ratio %.2f); same text: %s\n",
                        warm.info.generatedTokens, warm.seconds * 1000, tokensPerStep(warm), base.seconds * 1000,
                        base.seconds / warm.seconds, speedupGoal, base.seconds / warm.seconds / speedupGoal,
                        same ? "yes" : "NO");
        }
        const double budget = threads >= 8 ? budgetFor8 : threads <= 2 ? budgetFor2 : 0;
        if (budget > 0)
            std::printf("goal at %d threads: clean-up <= %.0f ms; %s %.0f ms (ratio %.2f)\n", threads, budget * 1000,
                        layouts[0].name, warmSeconds[0] * 1000, warmSeconds[0] / budget);
        if (layouts.size() > 1)
            std::printf("%s against %s: clean-up %.2fx faster, plain greedy %.2fx faster\n", layouts[0].name,
                        layouts[1].name, warmSeconds[1] / warmSeconds[0], plainSeconds[1] / plainSeconds[0]);
        std::printf("peak RSS so far: %ld MiB\n", statusKb("VmHWM:") / 1024);
    }

    // Drafting on answers that follow the transcript and on answers that do
    // not: a model whose layers add nothing and whose output layer maps each
    // token to a chosen next one. "copying" answers with the transcript itself;
    // "rewriting" answers with the transcript's words in reverse order, so
    // prompt lookup proposes drafts that are always wrong.
    {
        auto wt = std::make_shared<WordTokenizer>();
        lm::UserInput input;
        input.messages = {{{"role", "user"}, {"content", instruction + transcripts[0]}}};
        const auto prompt = wt->applyChatTemplate(input.messages, std::nullopt, std::nullopt);
        const auto transcript = wt->encode(" " + transcripts[0], false);
        std::vector<TokenId> distinct;
        for (TokenId t : transcript)
            if (std::find(distinct.begin(), distinct.end(), t) == distinct.end())
                distinct.push_back(t);
        std::vector<TokenId> reversed(distinct.rbegin(), distinct.rend());
        struct Fixture {
            const char *name;
            std::shared_ptr<const lm::Qwen2Model> model;
        } fixtures[] = {{"copying", bigramModel("qwen2.5-0.5b-copy", answerPairs(prompt.back(), transcript))},
                        {"rewriting", bigramModel("qwen2.5-0.5b-rewrite", answerPairs(prompt.back(), reversed))}};
        for (int threads : threadCounts) {
            for (const auto &f : fixtures) {
                lm::ContainerOptions o;
                o.threads = threads;
                o.maxDraftTokens = maxDraft;
                lm::ModelContainer drafting(f.model, wt, {}, o);
                o.maxDraftTokens = 0;
                lm::ModelContainer plain(f.model, wt, {}, o);
                run(drafting, transcripts[1], 1);
                run(plain, transcripts[1], 1);
                std::vector<Call> ds, ps;
                for (int round = 0; round < rounds; ++round) {
                    run(drafting, transcripts[1], 1);
                    run(plain, transcripts[1], 1);
                    ds.push_back(run(drafting, transcripts[0], newTokens));
                    ps.push_back(run(plain, transcripts[0], newTokens));
                }
                const Call d = median(ds), p = median(ps);
                std::printf("\n%s model, %d threads: %d tokens answered; %.2f tokens per step (%d accepted of %d "
                            "drafted); with drafting %.0f ms, without %.0f ms (%.2fx); same text: %s\n",
                            f.name, threads, d.info.generatedTokens, tokensPerStep(d), d.info.acceptedDraftTokens,
                            d.info.draftedTokens, d.seconds * 1000, p.seconds * 1000, p.seconds / d.seconds,
                            joined(d) == joined(p) ? "yes" : "NO");
            }
        }
    }
    return 0;
}
