#include "FrontApplication.h"

#include "XConnection.h"

#include <X11/Xatom.h>

namespace platform {

namespace {

// One 32-bit item of a property of the given type; absent when the property is
// missing, of another type or format, or the window has gone.
std::optional<unsigned long> cardinalProperty(Display *d, Window w, Atom property, Atom type)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    x11::ErrorTrap trap(d);
    const int status = XGetWindowProperty(d, w, property, 0, 1, False, type, &actualType, &actualFormat,
                                          &count, &after, &data);
    std::optional<unsigned long> value;
    if (status == Success && trap.sync() == Success && actualType == type && actualFormat == 32 && count == 1 && data)
        value = reinterpret_cast<unsigned long *>(data)[0]; // format 32 items are longs in Xlib
    if (data)
        XFree(data);
    return value;
}

std::optional<int32_t> pidOf(Display *d, Window w)
{
    static_assert(sizeof(int32_t) == 4);
    const Atom wmPid = XInternAtom(d, "_NET_WM_PID", False);
    auto pid = cardinalProperty(d, w, wmPid, XA_CARDINAL);
    if (!pid || *pid == 0 || *pid > 0x7fffffffUL)
        return std::nullopt;
    return int32_t(*pid);
}

// The focus window, then its ancestors up to (not including) the root: the
// first that carries _NET_WM_PID.
std::optional<int32_t> pidFromInputFocus(Display *d)
{
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    const Window root = DefaultRootWindow(d);
    // PointerRoot and None mean no window holds the focus.
    if (focus == None || focus == PointerRoot || focus == root)
        return std::nullopt;

    Window w = focus;
    // The tree is finite, but a window can vanish while we walk it; the depth
    // bound keeps a confused walk from looping.
    for (int depth = 0; depth < 64 && w != None && w != root; ++depth) {
        if (auto pid = pidOf(d, w))
            return pid;
        Window rootReturn = None, parent = None;
        Window *children = nullptr;
        unsigned int count = 0;
        x11::ErrorTrap trap(d);
        const Status ok = XQueryTree(d, w, &rootReturn, &parent, &children, &count);
        if (children)
            XFree(children);
        if (!ok || trap.sync() != Success)
            return std::nullopt;
        w = parent;
    }
    return std::nullopt;
}

} // namespace

FrontApplication queryFrontApplication(const char *displayName)
{
    FrontApplication result;
    x11::Connection conn(displayName);
    if (!conn) {
        result.error = conn.error();
        return result;
    }
    Display *d = conn.display();
    const Atom activeAtom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    if (auto active = cardinalProperty(d, DefaultRootWindow(d), activeAtom, XA_WINDOW)) {
        result.source = FrontWindowSource::activeWindow;
        if (*active != None)
            result.pid = pidOf(d, Window(*active));
        return result;
    }
    result.pid = pidFromInputFocus(d);
    if (result.pid)
        result.source = FrontWindowSource::inputFocus;
    return result;
}

} // namespace platform
