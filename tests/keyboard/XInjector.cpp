#include "XInjector.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <stdexcept>

namespace testsupport {

namespace {
Display *dpy(void *p) { return static_cast<Display *>(p); }
} // namespace

XInjector::XInjector(const char *displayName)
    : m_display(XOpenDisplay(displayName)) {}

XInjector::~XInjector()
{
    if (m_display)
        XCloseDisplay(dpy(m_display));
}

int XInjector::keycode(const char *keysymName)
{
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
    XTestFakeKeyEvent(dpy(m_display), unsigned(keycode(keysymName)), press ? True : False, CurrentTime);
    XSync(dpy(m_display), False);
}

void XInjector::press(const char *keysymName) { send(keysymName, true); }
void XInjector::release(const char *keysymName) { send(keysymName, false); }
void XInjector::tap(const char *keysymName)
{
    press(keysymName);
    release(keysymName);
}

bool XInjector::isDown(const char *keysymName)
{
    char keys[32] = {};
    XQueryKeymap(dpy(m_display), keys);
    const int code = keycode(keysymName);
    return keys[code / 8] & (1 << (code % 8));
}

} // namespace testsupport
