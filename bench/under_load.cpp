// The engines on a busy desktop: a 5 s dictation transcribed and a thirty-word
// transcript cleaned up while other processes keep the cores busy, at 2, 4 and
// 8 engine threads, each against the same work on idle cores, measured side by
// side (idle and loaded runs interleaved round by round; medians).
//
// The load is N processes that spin on one core each, started and stopped by
// this program around every loaded run; each also ends by itself after
// --spinner-seconds and when this program dies.
//
//   bench_under_load [--threads policy,2,4,8] [--spinners 8] [--cleanup-spinners 4]
//                    [--rounds 5] [--calls 10] [--spinner-seconds 60] [--part both|speech|cleanup]
//
// "policy" is the engines' own choice for each call
// (threads::startEngineCall): the clean-up's token steps take the cores the
// other processes leave free, the transcription's whole windows the machine's
// count; the workers of either spin long at their barriers only while the
// call's threads and one more core are free.
//
// Goals (8 cores, at the policy's choice): with 8 spinners a 5 s dictation
// takes at most 3x its idle time; the clean-up (prefill with the instruction cached + 40 new tokens)
// stays within its 0.5 s budget on idle cores and, with 4 spinners, answers
// within it in at least 9 of 10 calls. Random weights never stop on their own,
// so the transcription is capped at 24 tokens per window (real speech of 5 s
// is 15-25) and the clean-up answer at 40 tokens.

#include "CleanupFixture.h"
#include "SpeechClips.h"

#include <lm/ModelContainer.h>
#include <lm/Qwen2Model.h>
#include <speech/WhisperEngine.h>
#include <threads/ThreadPolicy.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string loadAverage()
{
    std::string line;
    std::getline(std::ifstream("/proc/loadavg"), line);
    return line.substr(0, line.find(' ', line.find(' ', line.find(' ') + 1) + 1));
}

// N processes spinning until destroyed, or until their own time limit, or
// until this process dies, whichever comes first.
class Spinners {
public:
    Spinners(int count, int limitSeconds)
    {
        const pid_t parent = getpid();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // Only async-signal-safe calls here: the parent has threads.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != parent)
                    _exit(0);
                alarm(static_cast<unsigned>(limitSeconds));
                volatile unsigned long spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let them reach their loops
    }
    ~Spinners()
    {
        for (pid_t pid : m_pids)
            kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            waitpid(pid, nullptr, 0);
    }
    Spinners(const Spinners &) = delete;
    Spinners &operator=(const Spinners &) = delete;

private:
    std::vector<pid_t> m_pids;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::vector<int> parseList(const char *text)
{
    std::vector<int> values;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (item == "policy")
            values.push_back(0);
        else if (int v = std::atoi(item.c_str()); v > 0)
            values.push_back(v);
    return values;
}

struct Options {
    std::vector<int> threads{0, 2, 4, 8}; // 0: the policy's count for each call
    int spinners = 8;
    int cleanupSpinners = 4;
    int rounds = 5;
    int calls = 10;
    int spinnerSeconds = 60;
    bool speech = true, cleanup = true;
};

constexpr double transcriptionGoal = 3.0; // loaded / idle
constexpr double cleanupBudget = 0.5;     // seconds
constexpr int cleanupNewTokens = 40;
constexpr int transcriptionTokens = 24;

struct TranscriptionFigures {
    double idle = 0, loaded = 0;
};

TranscriptionFigures measureTranscription(speech::WhisperEngine &engine, int threads, const Options &o)
{
    static const std::vector<float> clip = bench::noise(5.0);
    speech::DecodeOptions options;
    options.threads = threads;
    options.maxTokens = transcriptionTokens;
    auto once = [&] {
        const auto start = Clock::now();
        if (auto result = engine.transcribe(clip, options); !result) {
            std::fprintf(stderr, "transcription failed: %s\n", result.error().message.c_str());
            std::exit(1);
        }
        return secondsSince(start);
    };
    once(); // buffers for this thread count
    std::vector<double> idle, loaded;
    for (int round = 0; round < o.rounds; ++round) {
        // Alternate which comes first, so a drift of the machine's own load
        // does not favour one side.
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (round % 2 == 0)) {
                idle.push_back(once());
            } else {
                Spinners load(o.spinners, o.spinnerSeconds);
                loaded.push_back(once());
            }
        }
    }
    return {median(idle), median(loaded)};
}

struct CleanupFigures {
    double idle = 0, loaded = 0, heavy = 0; // medians: idle, cleanupSpinners, spinners
    int idleAnswered = 0, loadedAnswered = 0, heavyAnswered = 0, calls = 0;
    int promptTokens = 0, reusedTokens = 0;
};

CleanupFigures measureCleanup(const std::shared_ptr<const lm::Qwen2Model> &model,
                              const std::shared_ptr<bench::WordTokenizer> &tokenizer, int threads, const Options &o)
{
    lm::ContainerOptions options;
    options.threads = threads;
    lm::ModelContainer container(model, tokenizer, {}, options);
    constexpr int transcriptCount = std::size(bench::transcripts);
    int next = 0;
    CleanupFigures f;
    // One clean-up of the next dictation: the previous call left the
    // instruction in the cache, as in the application.
    auto call = [&] {
        lm::UserInput input;
        input.messages = {{{"role", "user"}, {"content", bench::instruction + bench::transcripts[next++ % transcriptCount]}}};
        lm::GenerateParameters p;
        p.maxTokens = cleanupNewTokens;
        const auto start = Clock::now();
        const lm::LMInput prepared = container.prepare(input);
        const lm::GenerationInfo info = container.generate(prepared, p, [](const lm::GenerationEvent &) {});
        f.promptTokens = info.promptTokens;
        f.reusedTokens = info.reusedPromptTokens;
        return secondsSince(start);
    };
    call(); // first touch of the weights and buffers
    call();
    std::vector<double> idle, loaded, heavy;
    for (int i = 0; i < o.calls; ++i) {
        const int first = i % 3; // rotate the order of the three sides
        for (int k = 0; k < 3; ++k) {
            switch ((first + k) % 3) {
            case 0:
                idle.push_back(call());
                break;
            case 1: {
                Spinners load(o.cleanupSpinners, o.spinnerSeconds);
                loaded.push_back(call());
                break;
            }
            default: {
                Spinners load(o.spinners, o.spinnerSeconds);
                heavy.push_back(call());
                break;
            }
            }
        }
    }
    auto within = [](const std::vector<double> &times) {
        return static_cast<int>(std::count_if(times.begin(), times.end(), [](double t) { return t <= cleanupBudget; }));
    };
    f.idle = median(idle);
    f.loaded = median(loaded);
    f.heavy = median(heavy);
    f.idleAnswered = within(idle);
    f.loadedAnswered = within(loaded);
    f.heavyAnswered = within(heavy);
    f.calls = o.calls;
    return f;
}

std::string label(int threads)
{
    return threads > 0 ? std::to_string(threads) : "policy";
}

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--threads")
            o.threads = parseList(argv[i + 1]);
        else if (a == "--spinners")
            o.spinners = std::max(0, std::atoi(argv[i + 1]));
        else if (a == "--cleanup-spinners")
            o.cleanupSpinners = std::max(0, std::atoi(argv[i + 1]));
        else if (a == "--rounds")
            o.rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--calls")
            o.calls = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--spinner-seconds")
            o.spinnerSeconds = std::clamp(std::atoi(argv[i + 1]), 1, 600);
        else if (a == "--part") {
            o.speech = std::strcmp(argv[i + 1], "cleanup") != 0;
            o.cleanup = std::strcmp(argv[i + 1], "speech") != 0;
        }
    }

    const std::string speechModel = BENCH_WHISPER_MODEL_FILE;
    if (!bench::ensureSpeechModel(speechModel, PELLORA_PYTHON3, BENCH_WHISPER_MODEL_SCRIPT))
        return 1;
    speech::configureLogging(false, speech::LogLevel::error, {});
    auto loaded = speech::WhisperEngine::load(speechModel, true);
    if (!loaded) {
        std::fprintf(stderr, "speech model load failed: %s\n", loaded.error().message.c_str());
        return 1;
    }
    auto whisper = std::move(loaded).value();
    auto lmModel = lm::Qwen2Model::load(bench::ensureModel("qwen2.5-0.5b-random", ""));
    auto tokenizer = std::make_shared<bench::WordTokenizer>();

    const threads::CpuCounts cpus = threads::machineCpuCounts();
    auto choice = [&](int spinners) {
        Spinners load(spinners, o.spinnerSeconds);
        return threads::engineThreadCountNow(threads::Workload::tokenSteps);
    };
    std::printf("machine: %d CPUs, %d cores; the engines' thread policy chooses %d threads for a transcription; "
                "for a clean-up %d threads now, %d beside %d spinners, %d beside %d\n",
                cpus.logical, cpus.physical, threads::engineThreadCountNow(threads::Workload::wholeWindows),
                threads::engineThreadCountNow(threads::Workload::tokenSteps), choice(o.cleanupSpinners),
                o.cleanupSpinners, choice(o.spinners), o.spinners);
    std::printf("load: %d spinning processes for the transcription (and the clean-up's heavy column), %d for the "
                "clean-up; %d rounds, %d clean-up calls per column\n",
                o.spinners, o.cleanupSpinners, o.rounds, o.calls);
    std::printf("machine load average at the start: %s (other work on the machine adds to every column)\n\n",
                loadAverage().c_str());

    std::printf("5 s dictation (base.en shapes, full window, %d tokens), median seconds\n", transcriptionTokens);
    std::printf("%-8s %8s %16s %8s\n", "threads", "idle", "with spinners", "ratio");
    std::vector<std::pair<int, TranscriptionFigures>> speech;
    for (int t : o.speech ? o.threads : std::vector<int>{}) {
        const auto f = measureTranscription(*whisper, t, o);
        speech.emplace_back(t, f);
        std::printf("%-8s %8.3f %16.3f %7.2fx\n", label(t).c_str(), f.idle, f.loaded, f.loaded / f.idle);
    }

    std::printf("\nclean-up of a thirty-word transcript (Qwen2.5-0.5B shapes, instruction cached, %d new tokens), "
                "median seconds and calls within %.1f s\n",
                cleanupNewTokens, cleanupBudget);
    std::printf("%-8s %14s %20s %20s\n", "threads", "idle", "cleanup spinners", "spinners");
    std::vector<std::pair<int, CleanupFigures>> cleanups;
    for (int t : o.cleanup ? o.threads : std::vector<int>{}) {
        const auto f = measureCleanup(lmModel, tokenizer, t, o);
        cleanups.emplace_back(t, f);
        std::printf("%-8s %7.3f (%2d/%d) %9.3f (%2d/%d) %4.2fx %7.3f (%2d/%d) %4.2fx\n", label(t).c_str(), f.idle,
                    f.idleAnswered,
                    f.calls, f.loaded, f.loadedAnswered, f.calls, f.loaded / f.idle, f.heavy, f.heavyAnswered,
                    f.calls, f.heavy / f.idle);
    }
    if (!cleanups.empty())
        std::printf("(prompt %d tokens, %d of them from the cache)\n", cleanups.front().second.promptTokens,
                    cleanups.front().second.reusedTokens);
    std::printf("machine load average at the end: %s\n\n", loadAverage().c_str());

    for (const auto &[t, f] : speech)
        if (t == 0)
            std::printf("goal, dictation with %d spinners at the policy's threads: %.2fx idle / %.1fx = %.2f of the "
                        "goal (%s)\n",
                        o.spinners, f.loaded / f.idle, transcriptionGoal, f.loaded / f.idle / transcriptionGoal,
                        verdict(f.loaded / f.idle <= transcriptionGoal));
    for (const auto &[t, f] : cleanups)
        if (t == 0) {
            std::printf("goal, clean-up on idle cores at the policy's threads: %.3f s / %.1f s = %.2f of the budget "
                        "(%s)\n",
                        f.idle, cleanupBudget, f.idle / cleanupBudget, verdict(f.idle <= cleanupBudget));
            const int needed = (o.calls * 9 + 9) / 10;
            std::printf("goal, clean-up with %d spinners at the policy's threads: %d of %d calls within the budget "
                        "(goal %d; %s)\n",
                        o.cleanupSpinners, f.loadedAnswered, f.calls, needed, verdict(f.loadedAnswered >= needed));
        }
    return 0;
}
