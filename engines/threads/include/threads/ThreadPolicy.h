#pragma once

// The thread count of the on-device engines (whisper.cpp and the clean-up
// runtime, both on ggml's CPU back end). One policy for both, because they run
// one after the other on the same desktop, and never on every core: the
// desktop (compositor, the focused application, audio) keeps the rest.
//
// Measured on 8 cores (bench/under_load; figures in README.md, "Engine
// threads"): the clean-up is as fast at 4 threads as at 8 on idle cores and
// faster at 4 with other programs busy. Beside busy cores the two engines part
// ways, because their graphs differ (see Workload).

#include <chrono>

namespace threads {

struct CpuCounts {
    int logical = 1;  // hardware threads this process may run on
    int physical = 1; // cores among them (SMT siblings counted once)
};

// The engines' thread count for a machine: half its physical cores, at least
// one and at most four.
int threadCountFor(const CpuCounts &cpus);

// This machine's counts: the CPUs of the process's affinity mask, grouped into
// cores by the kernel's topology files (each CPU its own core where those are
// missing).
CpuCounts machineCpuCounts();

// threadCountFor(machineCpuCounts()), worked out once: the most threads an
// engine call uses on this machine.
int engineThreadCount();

// The thread count for a call on a machine where other programs keep
// `busyCores` cores busy: the cores they leave free, rounded to the nearest, at
// least one and at most threadCountFor(cpus). A thread more than the free
// cores is paid for at every barrier of every graph: when one of the engine's
// threads waits for a core, all the others wait for it. Up to the free cores,
// each thread pays: beside 4 spinning processes on 8 cores a clean-up on 4
// threads answered within 0.5 s in 15 of 15 calls, where the policy taking
// half the free cores answered in 2 of 15.
int threadCountFor(const CpuCounts &cpus, double busyCores);

// What an engine call computes, which decides how it fares beside busy cores.
enum class Workload {
    // Graphs of one token each, thousands of barriers per call (the clean-up's
    // answer): every thread above the free cores is paid for at each barrier,
    // so the call takes fewer threads while other programs keep cores busy.
    tokenSteps,
    // Large products over a whole 30 s window (the speech encoder): work
    // between barriers is long, so a thread the scheduler sets aside costs
    // little, and each thread brings its fair share of a busy machine. Fewer
    // threads only lose that share: beside 8 busy processes a 5 s dictation
    // took about twice as long on 1 thread as on 4. Always the machine's count.
    wholeWindows,
};

// The thread count for a call of `work` beside `busyCores` busy cores.
int threadCountFor(const CpuCounts &cpus, double busyCores, Workload work);

// The machine's runnable tasks (the caller included) in one read of the
// kernel's count (the field before the slash in /proc/loadavg: "0.52 0.58
// 0.59 3/467 12345"; the same count as /proc/stat's procs_running in a file of
// a few bytes): a few microseconds. -1 where that is unknown.
int runnableTasksNow();

// How many cores the rest of the machine keeps busy right now: the runnable
// tasks of the whole machine (the kernel's count in /proc/loadavg) less the
// caller, averaged over a few reads a quarter of a millisecond apart (under a
// millisecond in all). 0 where that is unknown.
double busyCoresNow();

// The thread count for an engine call of `work` that starts now:
// threadCountFor(machineCpuCounts(), busyCoresNow(), work), reading the
// machine's load only where the count depends on it.
int engineThreadCountNow(Workload work = Workload::tokenSteps);

// What an engine calls as a call of `work` starts: one reading of the
// machine's load decides the call's thread count (`requestedThreads` where
// above 0, else the policy's) and how its workers wait (spinMicrosecondsFor,
// set with setWorkerSpin; WorkerWait.h). Returns the thread count. Only for
// programs that link ggml.
int startEngineCall(Workload work, int requestedThreads = 0);

// For the engine's hook between graph nodes (on the calling thread, which is
// ggml's first worker) while a call that startEngineCall gave the long spin
// runs: every engineCallRecheckInterval it reads the machine's runnable tasks
// once, and as soon as the call's threads no longer find free cores it sets
// the brief spin for the rest of the call. A program that starts beside a
// long dictation then costs that dictation milliseconds, not seconds.
// Between readings it reads the clock only.
void recheckEngineCall();
inline constexpr std::chrono::milliseconds engineCallRecheckInterval{5};

// What an engine calls as the call of startEngineCall returns (on the same
// thread). After a call with the long spin, its workers spin on for up to that
// spin before they sleep; the next startEngineCall, on any thread, waits until
// then (at most a millisecond), so its reading does not take them for other
// programs' load.
void endEngineCall();

// One engine call from its start to its end: startEngineCall as it is made,
// endEngineCall as it goes out of scope, however the call ends.
class EngineCall {
public:
    explicit EngineCall(Workload work, int requestedThreads = 0) : m_threads(startEngineCall(work, requestedThreads)) {}
    ~EngineCall() { endEngineCall(); }
    EngineCall(const EngineCall &) = delete;
    EngineCall &operator=(const EngineCall &) = delete;

    // The call's thread count.
    int threads() const { return m_threads; }

private:
    int m_threads;
};

} // namespace threads
