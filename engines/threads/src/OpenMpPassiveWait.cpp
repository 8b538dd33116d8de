// Linked into every program that links ggml (cmake/ThirdParty.cmake).
//
// ggml's CPU back end runs its worker threads on OpenMP, and libgomp by default
// spins at every barrier before it sleeps: on a desktop whose cores are busy
// with other programs, a spinning worker takes the core from the one it waits
// for, and a 5 s dictation took minutes. With the passive policy a waiting
// worker sleeps at once.
//
// libgomp reads its settings once, in its own start-up constructor, so setting
// the environment from main() or later is too late. libgomp is linked
// statically (see cmake/ThirdParty.cmake), which puts its constructor in this
// program's constructor list, and this one carries a priority, so it runs
// before every constructor without one, libgomp's included.

#include <cstdlib>

namespace {

__attribute__((constructor(101))) void chooseOpenMpPassiveWait()
{
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    // An explicit spin count would override the policy.
    unsetenv("GOMP_SPINCOUNT");
}

} // namespace
