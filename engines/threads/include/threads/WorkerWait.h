#pragma once

// How ggml's worker threads wait for each other at a barrier: they spin for a
// while (a core kept busy, no wake-up needed) and then sleep (the core given
// up, a wake-up to pay). The right spin depends on whether the call's threads
// have cores to themselves, so the engines choose it for each call
// (threads::startEngineCall in ThreadPolicy.h).

#include "threads/ThreadPolicy.h"

namespace threads {

// About what one futex sleep and wake-up cost: a worker that waits for a
// thread the scheduler has set aside soon gives its core up.
inline constexpr double briefSpinMicroseconds = 30;
// Long enough to catch the next node, or the next graph while the calling
// thread samples a token and builds the next graph, without a wake-up. On
// nearly idle cores a 5 s dictation at 4 threads went from 1.08x upstream
// whisper.cpp (whose libgomp spins for milliseconds) with the brief spin to
// 1.04x at 300 microseconds and 1.02x at 3 ms; 1 ms takes most of that at a
// third of the 3 ms spin's cost where load arrives mid-call.
inline constexpr double longSpinMicroseconds = 1000;

// The spin for a call on `threads` threads while other programs keep
// `busyCores` cores busy: the long one when every thread of the call finds a
// free core and one core is left over for the rest of the desktop, the brief
// one otherwise (a spinning worker then takes the core of the thread it waits
// for: with 6 spinning processes beside a 4-thread dictation, a 3 ms spin
// took 23 s where the brief one took 1.5 s). Nothing known (a negative or NaN
// reading): brief.
double spinMicrosecondsFor(const CpuCounts &cpus, double busyCores, int threads);

// Sets the spin of every wait that starts from now on, in all of ggml's
// workers (libgomp's count, stored atomically). Defined beside the OpenMP
// start-up hook, which programs that link ggml carry (OpenMpWait.cpp); the
// first value, set before libgomp starts, is the brief spin.
void setWorkerSpin(double microseconds);

// The spin set now, in microseconds (rounded to whole turns of the wait loop).
double workerSpinMicroseconds();

} // namespace threads
