// Linked into every program that links ggml (cmake/ThirdParty.cmake).
//
// ggml's CPU back end runs its worker threads on OpenMP, and a worker that
// finishes its share of a graph node waits at a barrier for the others. How it
// waits decides how the engines behave on a desktop:
// - libgomp's default spins for about 3-6 ms before it sleeps: on a desktop
//   whose cores are busy with other programs, a spinning worker takes the core
//   from the one it waits for, and a 5 s dictation took minutes;
// - sleeping at once costs a futex sleep and wake-up at each of the thousands
//   of barriers of a call, and while the worker sleeps its idle core invites
//   other work in: the clean-up was half again slower on idle cores;
// - so on a busy machine a worker spins for about 30 microseconds (about what
//   one sleep and wake-up cost) and then sleeps: a worker that waits longer,
//   for a thread the scheduler has set aside, sleeps and gives its core up;
// - and while the call's threads find free cores, it spins longer: then the
//   worker waiting for the next node (or the next graph, while the calling
//   thread samples a token) holds a core nobody else wants, and catches the
//   start without a wake-up. The engines choose per call (setWorkerSpin,
//   called through threads::startEngineCall).
//
// libgomp counts its wait in turns of a pause loop whose length differs from
// CPU to CPU, so the count is worked out here by timing that loop. libgomp
// reads its environment once, in its own start-up constructor, so setting the
// first value from main() or later is too late: libgomp is linked statically
// (see cmake/ThirdParty.cmake), which puts its constructor in this program's
// constructor list, and this one carries a priority, so it runs before every
// constructor without one, libgomp's included. Later values go straight into
// libgomp's count (gomp_spin_count_var), which its wait loop reads afresh at
// every wait.

#include "threads/WorkerWait.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// libgomp's spin count (libgomp.h: "unsigned long long gomp_spin_count_var"),
// a plain global of the static library.
extern "C" unsigned long long gomp_spin_count_var;

namespace {

inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

double nowNanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

// Nanoseconds of one turn of libgomp's wait loop (a relaxed load and a
// pause): the fastest of a few short timings, so an interruption does not
// stretch it; 0 where the clock cannot tell.
double timeOneTurn()
{
    constexpr int turns = 1000;
    std::atomic<int> flag{0};
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const double start = nowNanoseconds();
        for (int i = 0; i < turns; ++i) {
            if (flag.load(std::memory_order_relaxed) != 0)
                break;
            relax();
        }
        const double perTurn = (nowNanoseconds() - start) / turns;
        if (perTurn > 0 && (best == 0 || perTurn < best))
            best = perTurn;
    }
    return best;
}

// Set once, by the constructor below, before any engine thread exists.
double nanosecondsPerTurn = 0;

unsigned long long turnsFor(double microseconds)
{
    if (!(nanosecondsPerTurn > 0))
        return microseconds > threads::briefSpinMicroseconds ? 100'000 : 1'000;
    const double turns = microseconds * 1000 / nanosecondsPerTurn;
    return static_cast<unsigned long long>(std::clamp(turns, 100.0, 1e9));
}

__attribute__((constructor(101))) void chooseOpenMpWait()
{
    nanosecondsPerTurn = timeOneTurn();
    // An explicit spin count takes the place of the wait policy's. The brief
    // spin until an engine call finds the cores free.
    unsetenv("OMP_WAIT_POLICY");
    char count[32];
    std::snprintf(count, sizeof count, "%llu", turnsFor(threads::briefSpinMicroseconds));
    setenv("GOMP_SPINCOUNT", count, 1);
}

} // namespace

namespace threads {

void setWorkerSpin(double microseconds)
{
    __atomic_store_n(&gomp_spin_count_var, turnsFor(microseconds), __ATOMIC_RELAXED);
}

double workerSpinMicroseconds()
{
    const unsigned long long turns = __atomic_load_n(&gomp_spin_count_var, __ATOMIC_RELAXED);
    return turns * nanosecondsPerTurn / 1000;
}

} // namespace threads
