#pragma once

// Internal to platform/keyboard: the loop of a thread that owns one X
// connection. It waits on the connection and on a wake-up descriptor, hands
// every X event to the owner, and runs commands other threads post to it, so
// the connection is only ever used by the loop's thread once it runs.

#include <X11/Xlib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

namespace platform::x11 {

class EventLoop {
public:
    explicit EventLoop(Display *display); // does not own the display
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // Runs on the calling thread until quit(): events go to `onEvent`,
    // posted commands run in order between events. Commands posted before
    // run() starts wait for it; those still queued at quit() run before it
    // returns.
    void run(const std::function<void(XEvent &)> &onEvent);

    // Any thread. `command` runs on the loop's thread.
    void post(std::function<void()> command);
    // Any thread: posts `command` and waits for its result. Only while the loop
    // runs on another thread.
    template <typename R>
    R call(std::function<R()> command)
    {
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(command));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

    // Any thread: makes run() return (after the queued commands).
    void quit();

private:
    void wake();
    void runCommands();

    Display *m_display;
    int m_wakeFd = -1;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_commands;
    std::atomic<bool> m_quit{false};
};

} // namespace platform::x11
