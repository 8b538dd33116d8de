// Apart from ThreadPolicy.cpp because it sets libgomp's wait: only programs
// that link ggml (and with it the OpenMP hook) pull this file in.

#include "threads/ThreadPolicy.h"
#include "threads/WorkerWait.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace threads {

namespace {

using Clock = std::chrono::steady_clock;

const CpuCounts &thisMachine()
{
    static const CpuCounts cpus = machineCpuCounts(); // the topology files, read once
    return cpus;
}

// The call this thread runs. ggml's first worker is the calling thread, so
// its per-node hook finds the call here.
struct Call {
    int threads = 0;
    bool longSpin = false;
    Clock::time_point nextReading;
};
thread_local Call call;

// Until when the workers of the last call that ended with the long spin may
// still spin, in steady-clock ticks since its epoch (any thread's call).
std::atomic<Clock::rep> spinningUntil{0};

} // namespace

int startEngineCall(Workload work, int requestedThreads)
{
    // The workers of a call that just ended spin on before they sleep, and a
    // reading now would take them for other programs: wait them out.
    const Clock::time_point quiet{Clock::duration{spinningUntil.load(std::memory_order_relaxed)}};
    if (Clock::now() < quiet)
        std::this_thread::sleep_until(quiet);
    const double busy = busyCoresNow();
    const int count = requestedThreads > 0 ? requestedThreads : threadCountFor(thisMachine(), busy, work);
    const double spin = spinMicrosecondsFor(thisMachine(), busy, count);
    setWorkerSpin(spin);
    call = {count, spin > briefSpinMicroseconds, Clock::now() + engineCallRecheckInterval};
    return count;
}

void recheckEngineCall()
{
    if (!call.longSpin || Clock::now() < call.nextReading)
        return;
    call.nextReading = Clock::now() + engineCallRecheckInterval;
    const int runnable = runnableTasksNow();
    if (runnable < 0)
        return;
    // The call's own threads count among the runnable ones while they
    // compute or spin (and not while they sleep): the rest of the machine is
    // what is runnable beyond them.
    const double others = std::max(0, runnable - call.threads);
    if (spinMicrosecondsFor(thisMachine(), others, call.threads) <= briefSpinMicroseconds) {
        call.longSpin = false;
        setWorkerSpin(briefSpinMicroseconds);
    }
}

void endEngineCall()
{
    if (!call.longSpin)
        return;
    call.longSpin = false;
    const auto spin = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::micro>(longSpinMicroseconds * 1.1));
    spinningUntil.store((Clock::now() + spin).time_since_epoch().count(), std::memory_order_relaxed);
}

} // namespace threads
