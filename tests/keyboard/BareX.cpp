/*
 * Starts a private Xvfb and reads back its display number, builds plain Xlib windows carrying
 * _NET_WM_PID and WM_CLIENT_MACHINE, moves the input focus and the root's _NET_ACTIVE_WINDOW by
 * hand, and rewrites the server's keyboard map. BareXServer owns the Xvfb process for its
 * lifetime. PidWindow keeps one Display connection open from construction to destruction, and
 * focus and publishActive use that connection, so they presuppose ok(). The keymap helpers each
 * open and close a connection of their own.
 */
#include "BareX.h"

#include <QStandardPaths>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>

#include <chrono>
#include <thread>

namespace testsupport {

BareXServer::BareXServer()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    // With no Xvfb on the PATH, or a failed start below, m_display stays empty and ok() reports
    // false.
    if (xvfb.isEmpty())
        return;
    // -displayfd 1: Xvfb picks a free display and writes its number to stdout once ready.
    m_process.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                           QStringLiteral("320x240x24")});
    if (!m_process.waitForStarted(5000))
        return;
    QByteArray out;
    // Reads until a whole line has arrived; a wait that sees no output for 10 s ends the loop. For
    // example, output "5\n" gives the display ":5".
    while (!out.contains('\n') && m_process.waitForReadyRead(10000))
        out += m_process.readAllStandardOutput();
    const QByteArray number = out.trimmed();
    if (!number.isEmpty())
        m_display = ":" + number;
}

BareXServer::~BareXServer()
{
    // Asks politely first and kills only if the server has not exited within 5 s.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
}

namespace {
Display *dpy(void *p) { return static_cast<Display *>(p); }
} // namespace

PidWindow::PidWindow(const char *display, std::optional<uint32_t> pid, const char *machine)
{
    // The server resets when its last client leaves (the previous case's
    // window, in a run of the whole program) and refuses connections while
    // it does.
    Display *d = XOpenDisplay(display);
    // Up to 250 retries 20 ms apart, about 5 s in all, to wait out a server reset.
    for (int tries = 0; !d && tries < 250; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        d = XOpenDisplay(display);
    }
    if (!d)
        return;
    m_display = d;
    const Window root = DefaultRootWindow(d);
    // A 100x80 top-level at the root's origin and a 40x30 child at (10,10) inside it, with no
    // border.
    m_top = XCreateSimpleWindow(d, root, 0, 0, 100, 80, 0, 0, 0);
    m_child = XCreateSimpleWindow(d, m_top, 10, 10, 40, 30, 0, 0, 0);
    if (pid) {
        // Xlib takes format-32 property data as an array of long, so the pid is widened to long.
        const long value = long(*pid);
        XChangeProperty(d, m_top, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&value), 1);
    }
    if (machine) {
        XChangeProperty(d, m_top, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(machine), int(std::strlen(machine)));
    }
    // The child is mapped first, so it becomes viewable as soon as its parent is mapped.
    XMapWindow(d, m_child);
    XMapWindow(d, m_top);
    XSync(d, False);
}

PidWindow::~PidWindow()
{
    if (m_display)
        XCloseDisplay(dpy(m_display));
}

void PidWindow::focus(Focus where)
{
    Display *d = dpy(m_display);
    // Focus needs a viewable window: wait for the map to land.
    for (int i = 0; i < 100; ++i) {
        XWindowAttributes attrs;
        XGetWindowAttributes(d, m_child, &attrs);
        if (attrs.map_state == IsViewable)
            break;
        XSync(d, False);
    }
    Window target = None;
    switch (where) {
    case Focus::topLevel: target = m_top; break;
    case Focus::child: target = m_child; break;
    case Focus::none: target = None; break;
    case Focus::pointerRoot: target = PointerRoot; break;
    }
    // With RevertToNone, the focus becomes None if the target window later becomes unviewable.
    XSetInputFocus(d, target, RevertToNone, CurrentTime);
    XSync(d, False);
}

void PidWindow::publishActive(bool toThis)
{
    Display *d = dpy(m_display);
    // A value of 0 publishes that no window is active.
    const long value = toThis ? long(m_top) : 0;
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(&value), 1);
    XSync(d, False);
}

} // namespace testsupport

namespace testsupport {

int moveKeysymToFreeKey(const char *display, const char *keysymName)
{
    Display *d = XOpenDisplay(display);
    if (!d)
        return 0;
    const KeySym sym = XStringToKeysym(keysymName);
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    int perCode = 0;
    KeySym *map = XGetKeyboardMapping(d, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    int from = 0, to = 0;
    // from is the first keycode whose first symbol is the keysym; to is the first keycode above 8
    // with no symbol at all.
    for (int code = minCode; code <= maxCode; ++code) {
        const KeySym *syms = map + (code - minCode) * perCode;
        bool empty = true;
        for (int i = 0; i < perCode; ++i)
            empty = empty && syms[i] == NoSymbol;
        if (syms[0] == sym && !from)
            from = code;
        if (empty && !to && code > 8)
            to = code;
    }
    XFree(map);
    if (from && to) {
        KeySym none = NoSymbol;
        KeySym moved = sym;
        // The keysym is put on the free key before the old key is cleared, each key getting one
        // symbol.
        XChangeKeyboardMapping(d, to, 1, &moved, 1);
        XChangeKeyboardMapping(d, from, 1, &none, 1);
        XSync(d, False);
    }
    XCloseDisplay(d);
    return from && to ? to : 0;
}

void setKeysym(const char *display, int keycode, const char *keysymName)
{
    Display *d = XOpenDisplay(display);
    if (!d)
        return;
    // A null name clears the key; one symbol per keycode replaces everything the key carried.
    KeySym sym = keysymName ? XStringToKeysym(keysymName) : NoSymbol;
    XChangeKeyboardMapping(d, keycode, 1, &sym, 1);
    XSync(d, False);
    XCloseDisplay(d);
}

} // namespace testsupport
