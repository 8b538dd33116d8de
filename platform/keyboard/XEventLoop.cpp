#include "XEventLoop.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::x11 {

EventLoop::EventLoop(Display *display)
    : m_display(display), m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventLoop::~EventLoop()
{
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

void EventLoop::wake()
{
    const uint64_t one = 1;
    // A full counter still wakes the loop; nothing to do on failure.
    [[maybe_unused]] ssize_t n = write(m_wakeFd, &one, sizeof one);
}

void EventLoop::post(std::function<void()> command)
{
    {
        std::lock_guard lock(m_mutex);
        m_commands.push_back(std::move(command));
    }
    wake();
}

void EventLoop::quit()
{
    m_quit = true;
    wake();
}

void EventLoop::runCommands()
{
    for (;;) {
        std::function<void()> command;
        {
            std::lock_guard lock(m_mutex);
            if (m_commands.empty())
                return;
            command = std::move(m_commands.front());
            m_commands.pop_front();
        }
        command();
    }
}

void EventLoop::run(const std::function<void(XEvent &)> &onEvent)
{
    pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        runCommands();
        // Commands and handlers may have read events into Xlib's queue: drain
        // it before sleeping. The XPending() that finds it empty has also
        // flushed our requests. No Xlib call may come between that one and
        // poll(): any call may read an event that has just arrived into the
        // queue (an XFlush() here did, now and then), and poll() would then
        // sleep with it unhandled, a key's release among them.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            onEvent(event);
        }
        if (m_quit) {
            runCommands();
            return;
        }
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t r = read(m_wakeFd, &count, sizeof count);
        }
        if (fds[0].revents & (POLLERR | POLLHUP))
            return; // the server went away
    }
}

} // namespace platform::x11
