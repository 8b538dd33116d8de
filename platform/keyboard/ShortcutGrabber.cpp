#include "ShortcutGrabber.h"

#include "GrabRelease.h"
#include "XConnection.h"
#include "XEventLoop.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <map>
#include <thread>

#include <pthread.h>

namespace platform {

struct ShortcutGrabber::Impl {
    struct Grab {
        KeyCode code;
        unsigned modifiers;
        bool held = false;
    };

    x11::Connection conn;
    std::shared_ptr<x11::EventLoop> loop;
    Callback callback;
    std::thread thread;
    bool detectableRepeat = false;
    // Loop-thread state.
    std::map<int, Grab> grabs;

    Display *d() const { return conn.display(); }

    // Num Lock and Caps Lock must not stop a combination from matching, so
    // every combination is grabbed in the four lock states.
    std::vector<unsigned> lockVariants() const
    {
        unsigned numLock = XkbKeysymToModifiers(d(), XK_Num_Lock);
        return {0u, unsigned(LockMask), numLock, unsigned(LockMask) | numLock};
    }

    void release(const Grab &g)
    {
        x11::ErrorTrap trap(d());
        for (unsigned variant : lockVariants())
            XUngrabKey(d(), g.code, g.modifiers | variant, DefaultRootWindow(d()));
    }

    XStatus grab(int id, uint32_t keysym, uint32_t modifiers)
    {
        if ((modifiers & ~grabmods::all) != 0)
            return {"unsupported modifier bits in a shortcut"};
        const KeyCode code = XKeysymToKeycode(d(), keysym);
        if (code == 0) {
            const char *name = XKeysymToString(keysym);
            return {std::string("no key carries ") + (name ? name : "this keysym") + " on the current keyboard map"};
        }
        if (auto it = grabs.find(id); it != grabs.end()) {
            release(it->second);
            grabs.erase(it);
        }
        Grab g{code, modifiers};
        x11::ErrorTrap trap(d());
        for (unsigned variant : lockVariants())
            XGrabKey(d(), code, modifiers | variant, DefaultRootWindow(d()), False, GrabModeAsync, GrabModeAsync);
        if (const int failure = trap.sync(); failure != Success) {
            release(g);
            return {"cannot grab the shortcut: " + trap.describe(failure) +
                        (failure == BadAccess ? " (another application uses it)" : ""),
                    failure == BadAccess};
        }
        grabs.emplace(id, g);
        return {};
    }

    void ungrab(int id)
    {
        if (auto it = grabs.find(id); it != grabs.end()) {
            release(it->second);
            grabs.erase(it);
        }
    }

    // Without detectable auto-repeat a held key sends release+press pairs with
    // the same time stamp: such a release is a repeat, not the end.
    bool isRepeatRelease(const XKeyEvent &release)
    {
        if (detectableRepeat || XPending(d()) == 0)
            return false;
        XEvent next;
        XPeekEvent(d(), &next);
        return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
    }

    void onEvent(XEvent &event)
    {
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            return;
        }
        if (event.type != KeyPress && event.type != KeyRelease)
            return;
        const XKeyEvent &key = event.xkey;
        const bool press = event.type == KeyPress;
        for (auto &[id, g] : grabs) {
            if (g.code != key.keycode)
                continue;
            if (press) {
                if (g.held || (key.state & grabmods::all) != g.modifiers)
                    continue; // a repeat of the held combination, or another one
                g.held = true;
                callback(id, true);
            } else if (g.held) {
                // Matched by key alone: the modifiers may already be up.
                if (isRepeatRelease(key))
                    continue;
                g.held = false;
                callback(id, false);
            }
        }
    }
};

ShortcutGrabber::ShortcutGrabber(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl)) {}

std::unique_ptr<ShortcutGrabber> ShortcutGrabber::create(Callback callback, std::string *error, const char *displayName)
{
    auto impl = std::make_unique<Impl>();
    impl->conn = x11::Connection(displayName);
    if (!impl->conn) {
        if (error)
            *error = impl->conn.error();
        return nullptr;
    }
    impl->callback = std::move(callback);
    Bool supported = False;
    XkbSetDetectableAutoRepeat(impl->d(), True, &supported);
    impl->detectableRepeat = supported;
    impl->loop = std::make_shared<x11::EventLoop>(impl->d());
    x11::addGrabHolder(impl->loop, impl->d()); // holds the keyboard while a shortcut is down
    Impl *raw = impl.get();
    impl->thread = std::thread([raw] {
        pthread_setname_np(pthread_self(), "pellora.keys");
        raw->loop->run([raw](XEvent &event) { raw->onEvent(event); });
    });
    return std::unique_ptr<ShortcutGrabber>(new ShortcutGrabber(std::move(impl)));
}

ShortcutGrabber::~ShortcutGrabber()
{
    Impl *impl = m_impl.get();
    impl->loop->post([impl] {
        for (auto &[id, g] : impl->grabs)
            impl->release(g);
        impl->grabs.clear();
    });
    impl->loop->quit();
    impl->thread.join();
}

XStatus ShortcutGrabber::grab(int id, uint32_t keysym, uint32_t modifiers)
{
    Impl *impl = m_impl.get();
    return impl->loop->call<XStatus>([=] { return impl->grab(id, keysym, modifiers); });
}

void ShortcutGrabber::ungrab(int id)
{
    Impl *impl = m_impl.get();
    impl->loop->call<int>([=] {
        impl->ungrab(id);
        return 0;
    });
}

} // namespace platform
