#include "WindowActivation.h"

#include <XConnection.h>

#include <cstring>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform {

bool requestWindowActivation(unsigned long windowId)
{
    if (windowId == 0)
        return false;
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.serial = 0;
    event.xclient.send_event = True;
    event.xclient.display = display;
    event.xclient.window = static_cast<Window>(windowId);
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // source: a pager, i.e. on the user's behalf
    event.xclient.data.l[1] = CurrentTime;
    event.xclient.data.l[2] = 0;
    const Status sent = XSendEvent(display, DefaultRootWindow(display), False,
                                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return sent != 0;
}

namespace {

// `window`'s property `name` of type `type` as raw bytes (of a 32-bit property
// only its first item).
std::string propertyBytes(Display *display, Window window, Atom name, Atom type, int format, unsigned long maxItems)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    std::string bytes;
    if (XGetWindowProperty(display, window, name, 0, long(maxItems), False, type, &actualType, &actualFormat, &items,
                           &after, &data)
            == Success
        && data && actualType == type && actualFormat == format && items > 0) {
        bytes.assign(reinterpret_cast<const char *>(data), format == 32 ? sizeof(long) : items);
    }
    if (data)
        XFree(data);
    return bytes;
}

} // namespace

std::string windowManagerName()
{
    x11::Connection connection(nullptr);
    if (!connection)
        return {};
    Display *display = connection.display();
    // A check window that has just gone is an error to trap, not to die of.
    x11::ErrorTrap trap(display);
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    std::string result;
    const std::string root = propertyBytes(display, DefaultRootWindow(display), check, XA_WINDOW, 32, 1);
    if (root.size() == sizeof(long)) {
        long child = 0;
        std::memcpy(&child, root.data(), sizeof child);
        // The check window names itself too; a stale one left by a manager
        // that has gone does not.
        if (propertyBytes(display, Window(child), check, XA_WINDOW, 32, 1) == root)
            result = propertyBytes(display, Window(child), name, utf8, 8, 256);
    }
    trap.sync();
    return result;
}

} // namespace platform
