#pragma once

namespace platform {

// Moves the calling thread into the background for the rest of its life: the
// batch scheduling policy at nice 10, so model loads and warm-ups yield to a
// dictation and to the rest of the desktop. (Qt's thread priorities do nothing
// on Linux.) An unprivileged thread cannot come back, so call this only on
// threads that do nothing else. Returns false when the system refused.
bool moveThisThreadToBackground();

// The calling thread's nice value and scheduling policy (SCHED_*), for tests
// and diagnostics.
int thisThreadNice();
int thisThreadPolicy();

} // namespace platform
