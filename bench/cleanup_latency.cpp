// The clean-up call on models with the real Qwen2.5-0.5B-Instruct-4bit shapes
// (MLX 4-bit, written by scripts/make_qwen2_mlx.py), side by side with
// llama.cpp on the same weights (bench/llama, when scripts/run-benchmarks.sh
// has built it), round after round so a busy machine slows both alike; every
// figure is a median, printed beside its goal and its ratio.
//
//   cleanup_latency [--threads 8,4,2] [--rounds 5] [--new-tokens 40]
//   cleanup_latency --steps-only ...           only the decode step and verifying batches
//   cleanup_latency --memory [WHISPER_MODEL]   peak memory with the clean-up model (and the speech model)
//
// PELLORA_LLAMA_JOB names llama.cpp's job runner (bench/llama/llama_job.cpp).
//
// The job: the cleaner's instruction and a thirty-word transcript (about 109
// tokens, of which the instruction's 75 are cached by the call before), and
// its answer. Three answers, from three models of the same shapes and cost:
// - "no copy": 40 tokens that never follow each other in the prompt, so every
//   drafted token is wrong (drafting must then cost nothing);
// - "copy with edits": the transcript with its fillers dropped and a full stop,
//   what a clean-up mostly is (drafting pays here);
// - "plain greedy": the random model's own answer, which repeats one token;
//   shown for completeness, never a headline.
// The first two are models whose layers add nothing and whose output layer
// maps each token to the chosen next one, so their answers are what they are
// by construction.
//
// The tokenizer is a stand-in with Qwen's special ids that cuts text into
// words and punctuation, so prompts have about the token counts the real
// vocabulary gives.

#include <lm/ModelContainer.h>
#include <lm/Q4Kernel.h>
#include <lm/Qwen2Model.h>
#include <speech/WhisperEngine.h>

#include "CleanupFixture.h"
#include "GgufExport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Call {
    lm::GenerationInfo info;
    std::string text;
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
            call.text += e.text;
    });
    call.seconds = seconds(start);
    return call;
}

// A bigram fixture's pairs: each token of the answer is the one the model
// puts after the token before it, and the answer ends with <|im_end|>.
std::vector<std::pair<TokenId, TokenId>> answerPairs(TokenId start, const std::vector<TokenId> &answer)
{
    std::vector<std::pair<TokenId, TokenId>> pairs{{start, answer.front()}};
    for (size_t i = 0; i + 1 < answer.size(); ++i)
        pairs.emplace_back(answer[i], answer[i + 1]);
    pairs.emplace_back(answer.back(), WordTokenizer::imEnd);
    return pairs;
}

std::filesystem::path bigramModel(const std::string &name, const std::vector<std::pair<TokenId, TokenId>> &pairs)
{
    const std::filesystem::path dir(PELLORA_BENCH_DIR);
    const auto pairsFile = dir / (name + "-pairs.json");
    std::ostringstream json;
    json << "[";
    for (size_t i = 0; i < pairs.size(); ++i)
        json << (i ? "," : "") << "[" << pairs[i].first << "," << pairs[i].second << "]";
    json << "]";
    std::string old;
    if (std::ifstream in(pairsFile); in)
        std::getline(in, old, '\0');
    if (old != json.str()) { // another answer: write the model again
        std::ofstream(pairsFile) << json.str();
        std::filesystem::remove(dir / name / "model.safetensors");
    }
    return ensureModel(name, "--echo --bigram " + pairsFile.string());
}

// llama.cpp's job runner (bench/llama/llama_job.cpp) as a child process.
class Llama {
public:
    Llama(const std::string &program, const std::filesystem::path &gguf, int threads, int context)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            const std::string t = std::to_string(threads), c = std::to_string(context);
            execl(program.c_str(), program.c_str(), gguf.c_str(), t.c_str(), c.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_to = fdopen(in[1], "w");
        m_from = fdopen(out[0], "r");
        m_ready = readLine() == "ready";
    }
    ~Llama()
    {
        if (m_to) {
            std::fputs("quit\n", m_to);
            std::fclose(m_to);
        }
        if (m_from)
            std::fclose(m_from);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    bool ready() const { return m_ready; }
    // Sends one command; returns the seconds it reports (0 on failure).
    double time(const std::string &command)
    {
        if (!m_ready)
            return 0;
        std::fputs((command + "\n").c_str(), m_to);
        std::fflush(m_to);
        const std::string answer = readLine();
        if (answer.rfind("seconds ", 0) != 0) {
            m_ready = false;
            return 0;
        }
        return std::atof(answer.c_str() + 8);
    }

private:
    std::string readLine()
    {
        char buffer[65536];
        if (!m_from || !std::fgets(buffer, sizeof buffer, m_from))
            return {};
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    }
    pid_t m_pid = -1;
    FILE *m_to = nullptr, *m_from = nullptr;
    bool m_ready = false;
};

std::string tokenList(const std::vector<TokenId> &tokens)
{
    std::string s = std::to_string(tokens.size());
    for (TokenId t : tokens)
        s += " " + std::to_string(t);
    return s;
}

std::string ratioText(double ours, double theirs)
{
    char buffer[32];
    if (theirs <= 0)
        return "n/a";
    std::snprintf(buffer, sizeof buffer, "%.2fx", ours / theirs);
    return buffer;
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
    const long before = statusKb("VmRSS:");
    auto model = lm::Qwen2Model::load(ensureModel("qwen2.5-0.5b-random", ""));
    std::printf("clean-up model loaded (weights %.0f MiB): RSS %ld MiB, peak %ld MiB\n",
                model->weightBytes() / 1048576.0, statusKb("VmRSS:") / 1024, statusKb("VmHWM:") / 1024);
    lm::ContainerOptions options;
    options.contextSize = 1536; // the cleaner's context
    lm::ModelContainer container(model, std::make_shared<WordTokenizer>(), {}, options);
    run(container, transcripts[0], 40);
    run(container, transcripts[1], 40);
    // The longest prompt the cleaner sends: 1000 characters of transcript.
    std::string longest;
    while (longest.size() < 1000)
        longest += transcripts[longest.size() % 10] + " ";
    run(container, longest.substr(0, 1000), 200);
    std::printf("after clean-ups up to the longest prompt: RSS %ld MiB (clean-up %ld MiB), peak %ld MiB (goal with "
                "both models <= 600 MiB: ratio %.2f)\n",
                statusKb("VmRSS:") / 1024, (statusKb("VmRSS:") - before) / 1024, statusKb("VmHWM:") / 1024,
                statusKb("VmHWM:") / 1024 / 600.0);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> threadCounts{8, 4, 2};
    int newTokens = 40;
    int rounds = 5;
    bool stepsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--memory")
            return memoryReport(i + 1 < argc ? argv[i + 1] : nullptr);
        if (a == "--steps-only") {
            stepsOnly = true;
            continue;
        }
        if (i + 1 >= argc)
            break;
        if (a == "--threads") {
            threadCounts.clear();
            std::stringstream ss(argv[i + 1]);
            for (std::string t; std::getline(ss, t, ',');)
                threadCounts.push_back(std::atoi(t.c_str()));
        } else if (a == "--new-tokens") {
            newTokens = std::atoi(argv[i + 1]);
        } else if (a == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
        ++i;
    }
    const char *llamaJob = std::getenv("PELLORA_LLAMA_JOB");
    signal(SIGPIPE, SIG_IGN);

    // The prompts and the fixtures' answers.
    auto tokenizer = std::make_shared<WordTokenizer>();
    auto promptOf = [&](const std::string &transcript) {
        lm::UserInput input;
        input.messages = {{{"role", "user"}, {"content", instruction + transcript}}};
        return tokenizer->applyChatTemplate(input.messages, std::nullopt, std::nullopt);
    };
    const auto previous = promptOf(transcripts[1]), prompt = promptOf(transcripts[0]),
               editPrompt = promptOf(bench::editedTranscript);
    size_t cached = 0;
    while (cached < previous.size() && previous[cached] == prompt[cached])
        ++cached;
    // No copy: the transcript's words backwards, then words the prompt does not hold.
    std::vector<TokenId> noCopy;
    for (TokenId t : tokenizer->encode(" " + transcripts[0], false))
        if (std::find(noCopy.begin(), noCopy.end(), t) == noCopy.end())
            noCopy.push_back(t);
    std::reverse(noCopy.begin(), noCopy.end());
    for (TokenId fresh = 100000; static_cast<int>(noCopy.size()) < newTokens; ++fresh)
        noCopy.push_back(fresh);
    noCopy.resize(static_cast<size_t>(newTokens));
    const auto edited = tokenizer->encode(bench::editedAnswer, false);
    if (std::set<TokenId>(edited.begin(), edited.end()).size() != edited.size()) {
        std::fprintf(stderr, "the edited answer repeats a token: a bigram model cannot give it\n");
        return 1;
    }

    const auto randomFolder = ensureModel("qwen2.5-0.5b-random", "");
    const auto noCopyFolder = bigramModel("qwen2.5-0.5b-nocopy", answerPairs(prompt.back(), noCopy));
    const auto editFolder = bigramModel("qwen2.5-0.5b-edit", answerPairs(editPrompt.back(), edited));
    const auto random = lm::Qwen2Model::load(randomFolder);
    const auto noCopyModel = lm::Qwen2Model::load(noCopyFolder), editModel = lm::Qwen2Model::load(editFolder);
    std::printf("weights %.0f MiB (MLX's 4-bit form for our kernel, %s path)\n", random->weightBytes() / 1048576.0,
                lm::q4::kernelPath());
    std::filesystem::path gguf;
    if (llamaJob) {
        gguf = bench::exportQ4_0Gguf(noCopyFolder);
        std::printf("llama.cpp: %s on %s\n", llamaJob, gguf.c_str());
    } else {
        std::printf("llama.cpp: not built (PELLORA_LLAMA_JOB unset; scripts/run-benchmarks.sh builds it)\n");
    }
    const int context = 1536; // the cleaner's context
    const double stepGoal = 1.1, prefillGoal = 1.1, jobGoal = 1.2, verifyGoal = 1.5, correctionGoal = 0.05;

    for (int threads : threadCounts) {
        std::string load;
        std::getline(std::ifstream("/proc/loadavg"), load);
        std::printf("\n== %d threads (load average %s), medians of %d interleaved rounds ==\n", threads, load.c_str(),
                    rounds);
        std::unique_ptr<Llama> llama;
        if (llamaJob) {
            llama = std::make_unique<Llama>(llamaJob, gguf, threads, context);
            if (!llama->ready())
                std::printf("llama.cpp's job runner did not start\n");
        }
        lm::ContainerOptions options;
        options.threads = threads;
        options.contextSize = context;
        lm::ContainerOptions plainOptions = options;
        plainOptions.maxDraftTokens = 0;
        lm::ContainerOptions oneBatch = options;
        oneBatch.reusePrefix = false;
        oneBatch.prefillChunk = 512;
        lm::ContainerOptions cold = options;
        cold.reusePrefix = false;
        struct Fixture {
            const char *name;
            std::shared_ptr<const lm::Qwen2Model> model;
            const std::string &transcript;
            std::unique_ptr<lm::ModelContainer> drafting, plain;
            std::vector<double> times, plainTimes, perStep;
            int tokens = 0, drafted = 0, accepted = 0;
            bool same = true;
        };
        Fixture fixtures[] = {{"no copy", noCopyModel, transcripts[0], nullptr, nullptr, {}, {}, {}},
                              {"copy with edits", editModel, bench::editedTranscript, nullptr, nullptr, {}, {}, {}},
                              {"plain greedy", random, transcripts[0], nullptr, nullptr, {}, {}, {}}};
        for (auto &f : fixtures) {
            f.drafting = std::make_unique<lm::ModelContainer>(f.model, tokenizer, std::set<std::string>{}, options);
            f.plain = std::make_unique<lm::ModelContainer>(f.model, tokenizer, std::set<std::string>{}, plainOptions);
            run(*f.drafting, "warm", 1); // first touch of the weights and buffers
            run(*f.plain, "warm", 1);
        }
        lm::ModelContainer prefiller(noCopyModel, tokenizer, {}, cold);
        lm::InferenceSession::Options freeRoute;
        freeRoute.batchInvariant = false;
        lm::InferenceSession session(noCopyModel, context, threads), freeSession(noCopyModel, context, threads, freeRoute);
        std::vector<TokenId> filler(lm::q4::maxPassTokens, 1000);
        std::vector<float> logits;
        // Steps run after the prompt, at the position an answer's first step has.
        const int at = static_cast<int>(prompt.size());
        // A step's time: the best of three in a row (the first wakes the threads
        // and the caches up), so a moment's load on the machine does not count.
        auto timeEval = [&](lm::InferenceSession &s, int count) {
            double best = 1e9;
            for (int i = 0; i < 3; ++i) {
                const auto start = Clock::now();
                s.evaluate(filler.data(), count, at, count, logits);
                best = std::min(best, seconds(start));
            }
            return best;
        };
        auto llamaBest = [&](const std::string &command) {
            double best = 1e9;
            for (int i = 0; i < 3; ++i)
                best = std::min(best, llama->time(command));
            return best;
        };
        for (auto *s : {&session, &freeSession})
            s->evaluate(prompt.data(), at, 0, 1, logits);
        if (llama && llama->ready())
            llama->time("prefill " + tokenList(prompt));
        // Batches of 2 .. maxPassTokens rows, for the drafting rule.
        std::vector<std::vector<double>> batches(lm::q4::maxPassTokens + 1);
        std::vector<double> step, stepFree, verify4, verify9, prefillOurs, prefillOne, lStep, lVerify4, lVerify9, lPrefill, lJob;
        for (int round = 0; round < rounds; ++round) {
            step.push_back(timeEval(session, 1));
            stepFree.push_back(timeEval(freeSession, 1));
            for (int rows = 2; rows <= lm::q4::maxPassTokens; ++rows)
                batches[rows].push_back(timeEval(session, rows));
            verify4.push_back(batches[4].back());
            verify9.push_back(batches[9].back());
            if (llama && llama->ready()) {
                lStep.push_back(llamaBest("step " + std::to_string(at)));
                lVerify4.push_back(llamaBest("batch " + std::to_string(at) + " 4"));
                lVerify9.push_back(llamaBest("batch " + std::to_string(at) + " 9"));
            }
            if (stepsOnly)
                continue;
            prefiller.setOptions(cold);
            prefillOurs.push_back(run(prefiller, transcripts[0], 1).info.promptSeconds);
            prefiller.setOptions(oneBatch);
            prefillOne.push_back(run(prefiller, transcripts[0], 1).info.promptSeconds);
            for (auto &f : fixtures) {
                run(*f.drafting, transcripts[1], 1); // the previous dictation: caches the instruction
                run(*f.plain, transcripts[1], 1);
                const Call d = run(*f.drafting, f.transcript, newTokens);
                const Call p = run(*f.plain, f.transcript, newTokens);
                f.times.push_back(d.seconds);
                f.plainTimes.push_back(p.seconds);
                f.perStep.push_back(d.info.decodeSteps ? double(d.info.generatedTokens - 1) / d.info.decodeSteps : 0);
                f.tokens = d.info.generatedTokens;
                f.drafted = d.info.draftedTokens;
                f.accepted = d.info.acceptedDraftTokens;
                f.same = f.same && d.text == p.text;
            }
            if (llama && llama->ready()) {
                lPrefill.push_back(llama->time("prefill " + tokenList(prompt)));
                lJob.push_back(llama->time("job " + std::to_string(cached) + " " + std::to_string(newTokens) + " " +
                                           tokenList(prompt)));
            }
        }
        const double s1 = median(step), l1 = median(lStep);
        std::printf("decode step (position %d): %.1f ms; llama.cpp %.1f ms: ratio %s (goal <= %.1fx)\n", at, s1 * 1000,
                    l1 * 1000, ratioText(s1, l1).c_str(), stepGoal);
        std::printf("  exactness (one row and a batch give the same bits) costs %.1f%%: %.1f ms on ggml's batch routes\n",
                    (s1 / median(stepFree) - 1) * 100, median(stepFree) * 1000);
        std::printf("  the per-group corrections (goal <= %.0f%% of a step): no pass of their own, folded into the "
                    "4-bit kernel as b times the group's sum of x\n",
                    correctionGoal * 100);
        std::printf("  verifying batch of 1 + 3 tokens %.2f steps, of 1 + 8 tokens %.2f steps (goal <= %.1f)\n",
                    median(verify4) / s1, median(verify9) / s1, verifyGoal);
        std::printf("  batches of 2 .. %d rows, in steps:", lm::q4::maxPassTokens);
        for (int rows = 2; rows <= lm::q4::maxPassTokens; ++rows)
            std::printf(" %.2f", median(batches[rows]) / s1);
        std::printf("\n");
        if (!lStep.empty())
            std::printf("  llama.cpp's own batches of 1 + 3 and 1 + 8 tokens: %.2f and %.2f of its steps\n",
                        median(lVerify4) / l1, median(lVerify9) / l1);
        if (stepsOnly)
            continue;
        std::printf("prefill of %zu tokens: %.0f ms in our steps, %.0f ms in one batch (%s); llama.cpp one batch "
                    "%.0f ms: ratio %s (goal <= %.1fx)\n",
                    prompt.size(), median(prefillOurs) * 1000, median(prefillOne) * 1000,
                    ratioText(median(prefillOurs), median(prefillOne)).c_str(), median(lPrefill) * 1000,
                    ratioText(median(prefillOurs), median(lPrefill)).c_str(), prefillGoal);
        std::printf("clean-up job (%zu-token prompt, %zu cached, answer of up to %d tokens):\n", prompt.size(), cached,
                    newTokens);
        for (auto &f : fixtures) {
            const double t = median(f.times);
            std::printf("  %-16s %4.0f ms, %d tokens, %.2f tokens/step (%d of %d drafted accepted); without drafting "
                        "%4.0f ms; same text: %s",
                        f.name, t * 1000, f.tokens, median(f.perStep), f.accepted, f.drafted,
                        median(f.plainTimes) * 1000, f.same ? "yes" : "NO");
            if (std::string(f.name) == "no copy")
                std::printf("; llama.cpp (%d tokens) %.0f ms: ratio %s (goal <= %.1fx)", newTokens,
                            median(lJob) * 1000, ratioText(t, median(lJob)).c_str(), jobGoal);
            if (std::string(f.name) == "copy with edits" && (threads == 8 || threads == 2)) {
                const double goal = threads == 8 ? 0.25 : 0.7;
                std::printf("; goal <= %.0f ms: ratio %.2f", goal * 1000, t / goal);
            }
            std::printf("\n");
        }
        std::printf("peak RSS so far: %ld MiB\n", statusKb("VmHWM:") / 1024);
    }
    return 0;
}
