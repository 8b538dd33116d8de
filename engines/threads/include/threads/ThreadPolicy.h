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
// `busyCores` cores busy: half the cores they leave free, rounded up, at least
// one and at most threadCountFor(cpus). A thread more than the free cores is
// paid for at every barrier of every graph: when one of the engine's threads
// waits for a core, all the others wait for it.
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

// How many cores the rest of the machine keeps busy right now: the runnable
// tasks of the whole machine (the kernel's count in /proc/loadavg) less the
// caller, averaged over a few reads a quarter of a millisecond apart (under a
// millisecond in all). 0 where that is unknown.
double busyCoresNow();

// The thread count for an engine call of `work` that starts now:
// threadCountFor(machineCpuCounts(), busyCoresNow(), work), reading the
// machine's load only where the count depends on it.
int engineThreadCountNow(Workload work = Workload::tokenSteps);

} // namespace threads
