#include "GrabRelease.h"

#include "XEventLoop.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

namespace platform {

namespace {

struct Holder {
    std::weak_ptr<x11::EventLoop> loop;
    Display *display;
};

struct Registry {
    std::mutex mutex;
    std::vector<Holder> holders;
};

Registry &registry()
{
    static Registry r;
    return r;
}

} // namespace

void x11::addGrabHolder(const std::shared_ptr<EventLoop> &loop, Display *display)
{
    auto &r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.holders, [](const Holder &h) { return h.loop.expired(); });
    r.holders.push_back({loop, display});
}

void releaseKeyboardGrabs(std::chrono::milliseconds timeout)
{
    std::vector<std::pair<std::shared_ptr<x11::EventLoop>, Display *>> live;
    {
        auto &r = registry();
        std::lock_guard lock(r.mutex);
        for (const Holder &h : r.holders)
            if (auto loop = h.loop.lock())
                live.emplace_back(std::move(loop), h.display);
    }
    for (auto &[loop, display] : live) {
        // A loop that has stopped never runs the command: the wait ends at
        // the timeout and nothing touches its (closed) display.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        loop->post([display = display, done] {
            XUngrabKeyboard(display, CurrentTime);
            XSync(display, False);
            done->set_value();
        });
        finished.wait_for(timeout);
    }
}

} // namespace platform
