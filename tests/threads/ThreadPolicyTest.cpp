// The engines' thread count on machines of every size, and ggml's worker
// threads sleeping (after a brief spin) while they wait for each other.

#include <threads/ThreadPolicy.h>

#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

namespace {

TEST(ThreadPolicy, ChoosesFromThePhysicalCores)
{
    struct Case {
        int logical, physical, expected;
    } cases[] = {
        {2, 2, 1},   // a small laptop keeps a core for the desktop
        {4, 4, 2},
        {8, 8, 4},
        {32, 32, 4}, // beyond four threads the engines gain little and a busy desktop loses much
        {8, 4, 2},   // SMT siblings are not cores
        {16, 8, 4},
        {1, 1, 1},
        {0, 0, 1},   // nothing known: still one thread
        {4, 8, 2},   // more cores than CPUs cannot be: the CPUs count
    };
    for (const Case &c : cases)
        EXPECT_EQ(threads::threadCountFor({c.logical, c.physical}), c.expected)
            << c.logical << " CPUs, " << c.physical << " cores";
}

TEST(ThreadPolicy, TokenStepsTakeHalfTheFreeCoresWholeWindowsKeepTheMachinesCount)
{
    using threads::Workload;
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int cores;
        double busy;
        int tokenSteps, wholeWindows;
    } cases[] = {
        {8, 0, 4, 4},   {8, 0.4, 4, 4}, {8, 1, 4, 4}, // an idle desktop, a window repainting
        {8, 2, 3, 4},   {8, 4, 2, 4},   {8, 5, 2, 4}, {8, 6, 1, 4},
        {8, 8, 1, 4},   {8, 30, 1, 4},  // a build on every core: one thread for token steps, never none
        {32, 4, 4, 4},  {32, 26, 3, 4}, // a large machine stays at the most
        {2, 0, 1, 1},   {2, 2, 1, 1},   {4, 4, 1, 2},
        {8, -1, 4, 4},  {8, unknown, 4, 4}, // nothing known: the machine's count
    };
    for (const Case &c : cases) {
        const threads::CpuCounts cpus{c.cores, c.cores};
        EXPECT_EQ(threads::threadCountFor(cpus, c.busy, Workload::tokenSteps), c.tokenSteps)
            << c.cores << " cores, " << c.busy << " busy, token steps";
        EXPECT_EQ(threads::threadCountFor(cpus, c.busy, Workload::wholeWindows), c.wholeWindows)
            << c.cores << " cores, " << c.busy << " busy, whole windows";
    }
}

// Threads of this process that keep a core busy until destroyed.
class Spinning {
public:
    explicit Spinning(int count)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this] {
                while (!m_stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~Spinning()
    {
        m_stop = true;
        for (std::thread &t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

TEST(ThreadPolicy, WhileEveryCoreIsBusyTokenStepsTakeOneThreadAndWholeWindowsTheMachinesCount)
{
    using threads::Workload;
    const threads::CpuCounts cpus = threads::machineCpuCounts();
    {
        Spinning load(cpus.logical);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Other work on the machine only adds to what the spinners keep busy.
        EXPECT_GE(threads::busyCoresNow(), cpus.logical - 0.5);
        EXPECT_EQ(threads::engineThreadCountNow(Workload::tokenSteps), 1);
        EXPECT_EQ(threads::engineThreadCountNow(Workload::wholeWindows), threads::engineThreadCount());
    }
    EXPECT_GE(threads::engineThreadCountNow(), 1);
    EXPECT_LE(threads::engineThreadCountNow(), threads::engineThreadCount());
}

TEST(ThreadPolicy, CountsTheCpusThisProcessMayUse)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const threads::CpuCounts counts = threads::machineCpuCounts();
    EXPECT_EQ(counts.logical, CPU_COUNT(&set));
    EXPECT_GE(counts.physical, 1);
    EXPECT_LE(counts.physical, counts.logical);
    EXPECT_EQ(threads::engineThreadCount(), threads::threadCountFor(counts));
}

// Each node of the graph keeps ggml's first thread busy sleeping for a while;
// the others reach the barrier after the node at once and wait there.
void firstThreadSleeps(ggml_tensor *, const ggml_tensor *, int ith, int, void *)
{
    if (ith == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

double cpuSeconds(const rusage &u)
{
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(EngineWorkers, SleepWhileTheyWait)
{
    constexpr int threads = 4, nodes = 40;
    ggml_init_params params{16 * 1024 * 1024, nullptr, false};
    ggml_context *ctx = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    for (int i = 0; i < nodes; ++i)
        x = ggml_map_custom1(ctx, x, firstThreadSleeps, GGML_N_TASKS_MAX, nullptr);
    ggml_cgraph *graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, x);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS); // starts the workers

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    ggml_free(ctx);

    // Spinning, the three waiting workers would burn about three times the
    // wall time (less on a busy machine, where they get less of a core).
    // Spinning briefly and then sleeping, each of their waits costs well under
    // a millisecond of CPU, and each is a voluntary switch, which no amount of
    // other load on the machine turns into one.
    const double cpu = cpuSeconds(after) - cpuSeconds(before);
    const long switches = after.ru_nvcsw - before.ru_nvcsw;
    const int waits = nodes * (threads - 1);
    EXPECT_LT(cpu, 0.25 * (threads - 1) * wall) << "workers burnt " << cpu << " s of CPU in " << wall << " s";
    EXPECT_LT(cpu / waits, 0.5e-3) << "a wait of 5 ms burnt " << cpu / waits * 1e3 << " ms of CPU";
    EXPECT_GE(switches, waits / 2) << "the waiting workers hardly ever slept";
}

} // namespace
