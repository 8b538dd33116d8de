// The engines' thread count on machines of every size, and how ggml's worker
// threads wait for each other: a spin chosen per call, then sleep.

#include "BusyCores.h"

#include <threads/ThreadPolicy.h>
#include <threads/WorkerWait.h>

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

TEST(ThreadPolicy, TokenStepsTakeTheFreeCoresWholeWindowsKeepTheMachinesCount)
{
    using threads::Workload;
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int cores;
        double busy;
        int tokenSteps, wholeWindows;
    } cases[] = {
        {8, 0, 4, 4},   {8, 0.4, 4, 4}, {8, 1, 4, 4}, // an idle desktop, a window repainting
        {8, 4, 4, 4},   {8, 4.4, 4, 4}, {8, 4.6, 3, 4}, // free cores rounded to the nearest
        {8, 5, 3, 4},   {8, 6, 2, 4},   {8, 7, 1, 4},
        {8, 8, 1, 4},   {8, 30, 1, 4},  // a build on every core: one thread for token steps, never none
        {32, 4, 4, 4},  {32, 29, 3, 4}, // a large machine stays at the most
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

TEST(ThreadPolicy, WhileEveryCoreIsBusyTokenStepsTakeOneThreadAndWholeWindowsTheMachinesCount)
{
    using threads::Workload;
    const threads::CpuCounts cpus = threads::machineCpuCounts();
    {
        BusyCores load(cpus.logical);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Other work on the machine only adds to what the spinners keep busy.
        EXPECT_GE(threads::busyCoresNow(), cpus.logical - 0.5);
        EXPECT_EQ(threads::engineThreadCountNow(Workload::tokenSteps), 1);
        EXPECT_EQ(threads::engineThreadCountNow(Workload::wholeWindows), threads::engineThreadCount());
    }
    EXPECT_GE(threads::engineThreadCountNow(), 1);
    EXPECT_LE(threads::engineThreadCountNow(), threads::engineThreadCount());
}

TEST(WorkerWait, SpinsLongOnlyWhileTheCallsThreadsAndOneCoreMoreAreFree)
{
    using threads::briefSpinMicroseconds;
    using threads::longSpinMicroseconds;
    constexpr double unknown = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int cores;
        double busy;
        int threads;
        double spin;
    } cases[] = {
        {8, 0, 4, longSpinMicroseconds},     // an idle desktop
        {8, 3, 4, longSpinMicroseconds},     // 3 + 4 threads + 1 for the desktop: just fits
        {8, 3.25, 4, briefSpinMicroseconds}, // a quarter of a core too many
        {8, 4, 4, briefSpinMicroseconds},    // the call's threads would fill the machine
        {8, 4, 2, longSpinMicroseconds},     // the clean-up's 2 threads beside 4 busy cores
        {8, 8, 1, briefSpinMicroseconds},    // every core busy
        {8, 30, 4, briefSpinMicroseconds},
        {8, 0, 8, briefSpinMicroseconds},    // a call on every core leaves none for the desktop
        {2, 0, 1, longSpinMicroseconds},     // a small laptop, idle
        {2, 0.5, 1, briefSpinMicroseconds},
        {8, 0, 0, longSpinMicroseconds},     // no count yet: at least one thread
        {8, -1, 4, briefSpinMicroseconds},   // nothing known: the safe wait
        {8, unknown, 4, briefSpinMicroseconds},
    };
    for (const Case &c : cases)
        EXPECT_EQ(threads::spinMicrosecondsFor({c.cores, c.cores}, c.busy, c.threads), c.spin)
            << c.cores << " cores, " << c.busy << " busy, " << c.threads << " threads";
}

// Whether the spin set now is the brief one (the count is whole turns of
// libgomp's wait loop, so not exactly the microseconds asked for).
bool spinIsBrief()
{
    return threads::workerSpinMicroseconds() < (threads::briefSpinMicroseconds + threads::longSpinMicroseconds) / 2;
}

TEST(WorkerWait, EachCallReadsTheMachineForItsThreadsAndItsWait)
{
    using threads::Workload;
    const threads::CpuCounts cpus = threads::machineCpuCounts();
    {
        BusyCores load(cpus.logical);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The wait a call on free cores left behind does not carry over.
        threads::setWorkerSpin(threads::longSpinMicroseconds);
        EXPECT_EQ(threads::startEngineCall(Workload::tokenSteps), 1);
        EXPECT_TRUE(spinIsBrief()) << threads::workerSpinMicroseconds() << " microseconds";
        threads::endEngineCall();

        threads::setWorkerSpin(threads::longSpinMicroseconds);
        EXPECT_EQ(threads::startEngineCall(Workload::wholeWindows, 3), 3) << "a count asked for is kept";
        EXPECT_TRUE(spinIsBrief()) << threads::workerSpinMicroseconds() << " microseconds";
        threads::endEngineCall();
    }
    threads::setWorkerSpin(threads::briefSpinMicroseconds);
}

TEST(WorkerWait, ACallThatStartedOnFreeCoresTurnsBriefWhenTheCoresFillUp)
{
    // One thread of a call needs two free cores to start with the long spin;
    // other tests may keep the machine busy for a while.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        threads::startEngineCall(threads::Workload::wholeWindows, 1);
        if (!spinIsBrief())
            break;
        threads::endEngineCall();
        if (std::chrono::steady_clock::now() > patience)
            GTEST_SKIP() << "the machine stayed too busy for a call to start with the long spin";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    threads::recheckEngineCall(); // before the first interval: nothing read, nothing changed
    EXPECT_FALSE(spinIsBrief());
    {
        BusyCores load(threads::machineCpuCounts().logical);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!spinIsBrief() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            threads::recheckEngineCall();
        }
        EXPECT_TRUE(spinIsBrief()) << "still " << threads::workerSpinMicroseconds() << " microseconds";
    }
    threads::endEngineCall();
    threads::setWorkerSpin(threads::briefSpinMicroseconds);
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

struct WaitCost {
    double wall = 0, cpu = 0; // seconds
    long switches = 0;        // voluntary context switches
    int waits = 0;
};

// A graph of `nodes` nodes on `threads` threads in which every wait of the
// other workers lasts about 5 ms.
WaitCost runGraphWithLongWaits(int threads, int nodes)
{
    WaitCost cost;
    ggml_init_params params{16 * 1024 * 1024, nullptr, false};
    ggml_context *ctx = ggml_init(params);
    EXPECT_NE(ctx, nullptr);
    if (!ctx)
        return cost;
    ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    for (int i = 0; i < nodes; ++i)
        x = ggml_map_custom1(ctx, x, firstThreadSleeps, GGML_N_TASKS_MAX, nullptr);
    ggml_cgraph *graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, x);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS); // starts the workers

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, graph, threads), GGML_STATUS_SUCCESS);
    cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    ggml_free(ctx);
    cost.cpu = cpuSeconds(after) - cpuSeconds(before);
    cost.switches = after.ru_nvcsw - before.ru_nvcsw;
    cost.waits = nodes * (threads - 1);
    return cost;
}

TEST(EngineWorkers, SleepWhileTheyWait)
{
    constexpr int threads = 4;
    threads::setWorkerSpin(threads::briefSpinMicroseconds);
    const WaitCost c = runGraphWithLongWaits(threads, 40);

    // Spinning, the three waiting workers would burn about three times the
    // wall time (less on a busy machine, where they get less of a core).
    // Spinning briefly and then sleeping, each of their waits costs well under
    // a millisecond of CPU, and each is a voluntary switch, which no amount of
    // other load on the machine turns into one.
    EXPECT_LT(c.cpu, 0.25 * (threads - 1) * c.wall) << "workers burnt " << c.cpu << " s of CPU in " << c.wall << " s";
    EXPECT_LT(c.cpu / c.waits, 0.5e-3) << "a wait of 5 ms burnt " << c.cpu / c.waits * 1e3 << " ms of CPU";
    EXPECT_GE(c.switches, c.waits / 2) << "the waiting workers hardly ever slept";
}

TEST(EngineWorkers, TheSpinSetForACallIsTheOneTheyWaitWith)
{
    // libgomp reads its count at every wait: a spin set while its workers
    // exist (they started with the brief one) is the one they use.
    constexpr int threads = 4;
    runGraphWithLongWaits(threads, 1);
    threads::setWorkerSpin(3000);
    const WaitCost c = runGraphWithLongWaits(threads, 20);
    threads::setWorkerSpin(threads::briefSpinMicroseconds);
    // 3 ms of each 5 ms wait spent spinning; half of that where the machine
    // gives the workers half a core.
    EXPECT_GT(c.cpu / c.waits, 1e-3) << "a wait of 5 ms burnt only " << c.cpu / c.waits * 1e3 << " ms of CPU";
    EXPECT_NEAR(threads::workerSpinMicroseconds(), threads::briefSpinMicroseconds, 1);
}

} // namespace
