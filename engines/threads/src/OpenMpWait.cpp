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
// - so a worker spins for about 30 microseconds (about what one sleep and
//   wake-up cost) and then sleeps. The barriers of a graph whose threads all
//   run end within that; a worker that waits longer, for a thread the
//   scheduler has set aside, sleeps and gives its core up.
//
// libgomp counts its wait in turns of a pause loop whose length differs from
// CPU to CPU, so the count is worked out here by timing that loop. libgomp
// reads its settings once, in its own start-up constructor, so setting the
// environment from main() or later is too late: libgomp is linked statically
// (see cmake/ThirdParty.cmake), which puts its constructor in this program's
// constructor list, and this one carries a priority, so it runs before every
// constructor without one, libgomp's included.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr double spinNanoseconds = 30'000;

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

// Turns of libgomp's wait loop (a relaxed load and a pause) in `nanoseconds`;
// the fastest of a few short timings, so an interruption does not stretch it.
long spinCountFor(double nanoseconds)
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
    const long count = best > 0 ? static_cast<long>(nanoseconds / best) : 1000;
    return count < 100 ? 100 : count > 20'000 ? 20'000 : count;
}

__attribute__((constructor(101))) void chooseOpenMpWait()
{
    // An explicit spin count takes the place of the wait policy's.
    unsetenv("OMP_WAIT_POLICY");
    char count[32];
    std::snprintf(count, sizeof count, "%ld", spinCountFor(spinNanoseconds));
    setenv("GOMP_SPINCOUNT", count, 1);
}

} // namespace
