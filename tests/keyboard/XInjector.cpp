/*
 * Injects keyboard and pointer input into an X server through XTest on a display connection of its
 * own, naming keys by keysym and resolving each to a keycode through the current keymap. Key
 * events come from the XTEST device until typeAsKeyboard opens a real keyboard device, which
 * sendKeycode then uses. Almost every injecting call ends with XSync, so the server has handled
 * the request before the test goes on. The display and the opened device live until the destructor
 * closes them.
 */
#include "XInjector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {
// The header stores Xlib handles as void pointers and includes no X11 headers, so each use casts
// back here.
Display *dpy(void *p) { return static_cast<Display *>(p); }
} // namespace

XInjector::XInjector(const char *displayName)
    : m_display(XOpenDisplay(displayName)) {}

XInjector::~XInjector()
{
    // The device is closed first because closing it goes through the still-open display
    // connection.
    if (m_keyboard)
        XCloseDevice(dpy(m_display), static_cast<XDevice *>(m_keyboard));
    if (m_display)
        XCloseDisplay(dpy(m_display));
}

bool XInjector::typeAsKeyboard()
{
    if (m_keyboard)
        return true;
    int count = 0;
    XDeviceInfo *devices = XListInputDevices(dpy(m_display), &count);
    // Stops at the first real keyboard; the XTEST virtual keyboard is skipped by name so keys look
    // typed, and the early return above keeps a device once opened.
    for (int i = 0; i < count && !m_keyboard; ++i)
        if (devices[i].use == IsXExtensionKeyboard && !std::strstr(devices[i].name, "XTEST"))
            m_keyboard = XOpenDevice(dpy(m_display), devices[i].id);
    if (devices)
        XFreeDeviceList(devices);
    return m_keyboard != nullptr;
}

void XInjector::sendKeyTo(unsigned long window, const char *keysymName, unsigned state, bool press)
{
    Display *d = dpy(m_display);
    // Value-initialised, so coordinates and fields not set below are zero.
    XEvent event{};
    event.xkey.type = press ? KeyPress : KeyRelease;
    event.xkey.display = d;
    event.xkey.window = window;
    event.xkey.root = DefaultRootWindow(d);
    event.xkey.time = CurrentTime;
    event.xkey.same_screen = True;
    event.xkey.keycode = unsigned(keycode(keysymName));
    event.xkey.state = state;
    // The mask limits delivery to clients that selected key press or release events on the window.
    XSendEvent(d, window, True, press ? KeyPressMask : KeyReleaseMask, &event);
    XSync(d, False);
}

int XInjector::keycode(const char *keysymName)
{
    // An unknown name throws, and so does a keysym with no key in the current map, rather than
    // sending keycode 0.
    const KeySym sym = XStringToKeysym(keysymName);
    if (sym == NoSymbol)
        throw std::invalid_argument(std::string("unknown keysym ") + keysymName);
    const KeyCode code = XKeysymToKeycode(dpy(m_display), sym);
    if (code == 0)
        throw std::invalid_argument(std::string("no key for ") + keysymName);
    return code;
}

void XInjector::send(const char *keysymName, bool press)
{
    sendKeycode(keycode(keysymName), press);
}

void XInjector::sendKeycode(int keycode, bool press)
{
    if (m_keyboard)
        XTestFakeDeviceKeyEvent(dpy(m_display), static_cast<XDevice *>(m_keyboard), unsigned(keycode),
                                press ? True : False, nullptr, 0, CurrentTime);
    else
        XTestFakeKeyEvent(dpy(m_display), unsigned(keycode), press ? True : False, CurrentTime);
    // Waits for the server to process the fake event before returning.
    XSync(dpy(m_display), False);
}

void XInjector::click(int x, int y)
{
    Display *d = dpy(m_display);
    // Screen -1 means the current screen; the button press and release follow at that position.
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
}

void XInjector::press(const char *keysymName) { send(keysymName, true); }
void XInjector::release(const char *keysymName) { send(keysymName, false); }
void XInjector::tap(const char *keysymName)
{
    press(keysymName);
    release(keysymName);
}

void XInjector::tapChord(const std::vector<const char *> &keysymNames)
{
    for (const char *name : keysymNames)
        press(name);
    // Releases in reverse order, so Control_L, w becomes w up before Control_L up.
    for (auto name = keysymNames.rbegin(); name != keysymNames.rend(); ++name)
        release(*name);
}

namespace {
// File-level because an Xlib error handler receives no user data.
int s_grabError = 0;
int recordError(Display *, XErrorEvent *e)
{
    s_grabError = e->error_code;
    return 0;
}
} // namespace

bool XInjector::grabKey(const char *keysymName)
{
    Display *d = dpy(m_display);
    // Flushes earlier errors first so they are not charged to the grab; the second sync makes a
    // refused grab report its error while recordError is installed.
    XSync(d, False);
    s_grabError = 0;
    auto previous = XSetErrorHandler(recordError);
    XGrabKey(d, unsigned(keycode(keysymName)), AnyModifier, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    XSetErrorHandler(previous);
    return s_grabError == 0;
}

bool XInjector::isDown(const char *keysymName)
{
    char keys[32] = {};
    XQueryKeymap(dpy(m_display), keys);
    const int code = keycode(keysymName);
    // The keymap has one bit per keycode: keycode 50 is byte 6, bit 2.
    return keys[code / 8] & (1 << (code % 8));
}

} // namespace testsupport
