// The clean-up call on a model with the real Qwen2.5-0.5B-Instruct-4bit shapes
// (random weights, MLX 4-bit, written by scripts/make_qwen2_mlx.py): prefill
// and decode speed, time to first token with and without the cached prompt
// prefix, the whole clean-up (prefill + 40 new tokens) against plain greedy
// decoding, peak memory, and how many drafted tokens a step accepts.
//
//   cleanup_latency [--threads 8,2] [--new-tokens 40] [--draft 10]
//
// The tokenizer here is a stand-in with Qwen's special ids that cuts text into
// words and punctuation, so prompts have about the token counts the real
// vocabulary gives.

#include <lm/ModelContainer.h>
#include <lm/Qwen2Model.h>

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

} // namespace

int main(int argc, char **argv)
{
    std::vector<int> threadCounts{8, 2};
    int newTokens = 40;
    int maxDraft = lm::ContainerOptions{}.maxDraftTokens;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--threads") {
            threadCounts.clear();
            std::stringstream ss(argv[i + 1]);
            for (std::string t; std::getline(ss, t, ',');)
                threadCounts.push_back(std::atoi(t.c_str()));
        } else if (a == "--draft") {
            maxDraft = std::atoi(argv[i + 1]);
        } else if (a == "--new-tokens") {
            newTokens = std::atoi(argv[i + 1]);
        }
    }

    const auto folder = ensureModel("qwen2.5-0.5b-random", "");
    const long rssBefore = statusKb("VmRSS:");
    auto loadStart = Clock::now();
    auto model = lm::Qwen2Model::load(folder);
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
    std::printf("model: %s, weights %.0f MiB in ggml, loaded in %.2f s; RSS %ld -> %ld MiB (peak %ld MiB)\n",
                folder.c_str(), model->weightBytes() / 1048576.0, loadSeconds, rssBefore / 1024,
                statusKb("VmRSS:") / 1024, statusKb("VmHWM:") / 1024);
    auto tokenizer = std::make_shared<WordTokenizer>();

    const double budgetFor8 = 0.5, budgetFor2 = 0.8, speedupGoal = 2.5;
    for (int threads : threadCounts) {
        std::string load;
        std::getline(std::ifstream("/proc/loadavg"), load);
        std::printf("\n== %d threads (load average %s) ==\n", threads, load.c_str());
        lm::ContainerOptions fast;
        fast.threads = threads;
        fast.maxDraftTokens = maxDraft;
        lm::ModelContainer container(model, tokenizer, {}, fast);
        lm::ContainerOptions plainOptions = fast;
        plainOptions.reusePrefix = false;
        plainOptions.maxDraftTokens = 0;
        lm::ModelContainer plain(model, tokenizer, {}, plainOptions);
        lm::ContainerOptions coldOptions = fast;
        coldOptions.reusePrefix = false;

        run(container, "warm", 1); // first touch of the weights and buffers
        run(plain, "warm", 1);

        // Each figure is the median of five calls; the machine may be shared.
        std::vector<Call> colds, warms, bases;
        for (int round = 0; round < 5; ++round) {
            container.setOptions(coldOptions);
            colds.push_back(run(container, transcripts[0], 1));
            container.setOptions(fast);
            run(container, transcripts[1], 1); // the previous dictation: caches the instruction
            warms.push_back(run(container, transcripts[0], newTokens));
            bases.push_back(run(plain, transcripts[0], newTokens));
        }
        auto median = [](std::vector<Call> calls, auto key) {
            std::sort(calls.begin(), calls.end(), [&](const Call &a, const Call &b) { return key(a) < key(b); });
            return calls[calls.size() / 2];
        };
        const Call cold = median(colds, [](const Call &c) { return c.info.promptSeconds; });
        const Call warm = median(warms, [](const Call &c) { return c.seconds; });
        const Call base = median(bases, [](const Call &c) { return c.seconds; });
        bool same = true;
        for (size_t i = 0; i < warms.size(); ++i)
            same = same && joined(warms[i]) == joined(bases[i]) &&
                   warms[i].info.generatedTokens == bases[i].info.generatedTokens;

        const auto &ci = cold.info;
        std::printf("prompt %d tokens; prefill %.0f tok/s; time to first token %.0f ms without the cached prefix, "
                    "%.0f ms with it (%d of %d tokens reused)\n",
                    ci.promptTokens, ci.promptTokens / ci.promptSeconds, ci.promptSeconds * 1000,
                    warm.info.promptSeconds * 1000, warm.info.reusedPromptTokens, warm.info.promptTokens);
        std::printf("plain greedy decode: %.1f tok/s (%d tokens in %d steps)\n",
                    (base.info.generatedTokens - 1) / base.info.generateSeconds, base.info.generatedTokens,
                    base.info.decodeSteps);
        std::printf("clean-up (prefill + %d new tokens): %.0f ms with prefix reuse and drafting, %.0f ms plain "
                    "greedy; speed-up %.2fx (goal %.1fx: ratio %.2f); same tokens in all calls: %s\n",
                    warm.info.generatedTokens, warm.seconds * 1000, base.seconds * 1000, base.seconds / warm.seconds,
                    speedupGoal, base.seconds / warm.seconds / speedupGoal, same ? "yes" : "NO");
        const double budget = threads >= 8 ? budgetFor8 : threads <= 2 ? budgetFor2 : 0;
        if (budget > 0)
            std::printf("budget at %d threads: %.0f ms of %.0f ms (ratio %.2f, goal <= 1)\n", threads,
                        warm.seconds * 1000, budget * 1000, warm.seconds / budget);
        std::printf("drafting on random weights: %d drafted, %d accepted, %.2f tokens per step\n",
                    warm.info.draftedTokens, warm.info.acceptedDraftTokens,
                    warm.info.decodeSteps ? double(warm.info.generatedTokens - 1) / warm.info.decodeSteps : 0.0);
        std::printf("peak RSS so far: %ld MiB\n", statusKb("VmHWM:") / 1024);
    }

    // Acceptance when the answer copies its input, as a clean-up mostly does:
    // a model whose layers add nothing and whose output layer maps each token
    // of the prompt's transcript to the one after it (and the template's last
    // token to the transcript's first) answers with the transcript itself.
    {
        auto copyTokenizer = std::make_shared<WordTokenizer>();
        lm::UserInput input;
        input.messages = {{{"role", "user"}, {"content", instruction + transcripts[0]}}};
        const auto prompt = copyTokenizer->applyChatTemplate(input.messages, std::nullopt, std::nullopt);
        const auto transcript = copyTokenizer->encode(" " + transcripts[0], false);
        std::vector<std::pair<TokenId, TokenId>> pairs{{prompt.back(), transcript.front()}};
        for (size_t i = 0; i + 1 < transcript.size(); ++i)
            pairs.emplace_back(transcript[i], transcript[i + 1]);
        pairs.emplace_back(transcript.back(), WordTokenizer::imEnd);
        const std::filesystem::path pairsFile = std::filesystem::path(PELLORA_BENCH_DIR) / "copy-pairs.json";
        {
            std::ofstream out(pairsFile);
            out << "[";
            for (size_t i = 0; i < pairs.size(); ++i)
                out << (i ? "," : "") << "[" << pairs[i].first << "," << pairs[i].second << "]";
            out << "]";
        }
        std::filesystem::remove(std::filesystem::path(PELLORA_BENCH_DIR) / "qwen2.5-0.5b-copy" / "model.safetensors");
        const auto copyFolder = ensureModel("qwen2.5-0.5b-copy", "--echo --bigram " + pairsFile.string());
        auto copy = lm::Qwen2Model::load(copyFolder);
        for (int threads : threadCounts) {
            lm::ContainerOptions o;
            o.threads = threads;
            o.maxDraftTokens = maxDraft;
            lm::ModelContainer drafting(copy, copyTokenizer, {}, o);
            o.maxDraftTokens = 0;
            o.reusePrefix = false;
            lm::ModelContainer plain(copy, copyTokenizer, {}, o);
            run(drafting, transcripts[1], 1);
            run(plain, transcripts[1], 1);
            std::vector<Call> ds, ps;
            for (int round = 0; round < 5; ++round) {
                run(drafting, transcripts[1], 1);
                ds.push_back(run(drafting, transcripts[0], newTokens));
                ps.push_back(run(plain, transcripts[0], newTokens));
            }
            auto bySeconds = [](const Call &x, const Call &y) { return x.seconds < y.seconds; };
            std::sort(ds.begin(), ds.end(), bySeconds);
            std::sort(ps.begin(), ps.end(), bySeconds);
            const Call &d = ds[2], &p = ps[2];
            std::printf("\ncopying model, %d threads: answer \"%s\" (%d tokens)\n", threads, joined(d).c_str(),
                        d.info.generatedTokens);
            std::printf("  %.2f tokens per step (%d accepted of %d drafted); clean-up %.0f ms vs %.0f ms plain greedy "
                        "(%.2fx, goal %.1fx: ratio %.2f); same tokens: %s\n",
                        d.info.decodeSteps ? double(d.info.generatedTokens - 1) / d.info.decodeSteps : 0.0,
                        d.info.acceptedDraftTokens, d.info.draftedTokens, d.seconds * 1000, p.seconds * 1000,
                        p.seconds / d.seconds, speedupGoal, p.seconds / d.seconds / speedupGoal,
                        joined(d) == joined(p) ? "yes" : "NO");
        }
    }
    return 0;
}
