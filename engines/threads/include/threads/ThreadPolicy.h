#pragma once

// The thread count of the on-device engines (whisper.cpp and the clean-up
// runtime, both on ggml's CPU back end). One policy for both, because they run
// one after the other on the same desktop, and never on every core: the
// desktop (compositor, the focused application, audio) keeps the rest.
//
// Measured on 8 cores (bench/under_load; figures in README.md, "Engine
// threads"): the clean-up is as fast at 4 threads as at 8 on idle cores and
// faster at 4 with other programs busy; every thread above the free cores is
// paid for at each barrier of each graph.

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

// threadCountFor(machineCpuCounts()), worked out once.
int engineThreadCount();

} // namespace threads
