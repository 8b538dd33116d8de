#pragma once

#include <QCoro/QCoroTask>
#include <QTimer>

#include <chrono>

// A wait of the main thread on a precise timer (a coarse Qt timer may end a
// wait up to 5 % early or late), which wake() can end sooner.
//
//   PreciseWait wait(2000ms);
//   connect(..., [&wait] { wait.wake(); });
//   const bool woken = co_await named-task-of(wait.finished());
//
// Lives in the waiting coroutine's frame; wake() is for the main thread.
class PreciseWait {
public:
    explicit PreciseWait(std::chrono::milliseconds limit);
    // Ends the wait on the next turn of the event loop.
    void wake();
    // True when wake() ended the wait, false when the limit did. Start it
    // once; the limit counts from construction.
    QCoro::Task<bool> finished();

    // Sleeps `duration` on a precise timer.
    static QCoro::Task<void> sleep(std::chrono::milliseconds duration);

private:
    QTimer m_timer;
    bool m_woken = false;
};
