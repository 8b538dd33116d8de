/*
 * Process and X11 helpers for the tray tests. HostProcess runs a tray host as a child and stops it
 * on destruction, and startTrayer launches trayer with fixed panel arguments. embeddedIconRect and
 * embeddedIconRectOf find where an icon window landed after a tray reparented it. They and the
 * input helpers each open a display connection of their own and close it before returning.
 * clickAt, movePointerTo and closeAsTheWindowManagerDoes send XTest input or a client message.
 * grabScreen, pixelsUnlike and redPixels turn a screen region into pixel counts that the tests
 * compare.
 */
#include "TrayHost.h"

#include <QApplication>
#include <QWidget>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <csignal>

namespace traytest {

// A child that is not running returns at once. Otherwise it is sent SIGTERM, killed if it has not
// finished within 3 s, then waited for again so that it is reaped before the QProcess goes.
HostProcess::~HostProcess()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGTERM);
    if (!m_process.waitForFinished(3000))
        m_process.kill();
    m_process.waitForFinished(3000);
}

bool HostProcess::start(const QString &program, const QStringList &arguments)
{
    // The child's stderr goes to the test's own stderr, while its stdout stays readable through
    // process().
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(program, arguments);
    return m_process.waitForStarted(5000);
}

bool startTrayer(HostProcess &host, const QString &tint)
{
    QStringList args{QStringLiteral("--edge"),      QStringLiteral("top"),    QStringLiteral("--align"),
                     QStringLiteral("right"),       QStringLiteral("--widthtype"), QStringLiteral("request"),
                     QStringLiteral("--height"),    QStringLiteral("28"),     QStringLiteral("--SetDockType"),
                     QStringLiteral("true")};
    // The transparency and tint flags are added only for a non-empty tint; without them trayer
    // keeps its own panel colour.
    if (!tint.isEmpty())
        args << QStringLiteral("--transparent") << QStringLiteral("true") << QStringLiteral("--alpha")
             << QStringLiteral("0") << QStringLiteral("--tint") << tint;
    return host.start(QStringLiteral("trayer"), args);
}

// Qt's internal tray widget is found by its class name, and the last match wins. The result is
// empty until that widget has a native window and, further down, until its parent is no longer the
// root, meaning a tray has reparented it, and it is viewable. The position is then translated to
// root coordinates.
QRect embeddedIconRect()
{
    QWidget *iconWidget = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0)
            iconWidget = w;
    if (!iconWidget || !iconWidget->testAttribute(Qt::WA_WState_Created))
        return {};
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    QRect rect;
    const Window window = Window(iconWidget->winId());
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    XWindowAttributes attributes;
    if (XQueryTree(display, window, &root, &parent, &children, &count) && parent != root
        && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        rect = QRect(x, y, attributes.width, attributes.height);
    }
    if (children)
        XFree(children);
    XCloseDisplay(display);
    return rect;
}

namespace {

long windowPid(Display *display, Window window)
{
    // Passing True for only_if_exists returns None when no client has ever defined the atom, so no
    // window can carry the property.
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return -1;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    long pid = -1;
    // Xlib hands back format-32 data as an array of longs, which is why it is read as unsigned
    // long. A missing or malformed property leaves -1.
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data)
            == Success
        && data && format == 32 && count == 1)
        pid = long(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return pid;
}

// The first viewable window of `pid` under `parent` (itself included), looked
// for only inside windows of `hostPid` when `hostPid` is not 0.
Window findWindowOf(Display *display, Window parent, long pid, long hostPid, int depth)
{
    const long owner = windowPid(display, parent);
    XWindowAttributes attributes;
    // A window matches only once the host restriction has been cleared, or when it was 0 from the
    // start.
    if (hostPid == 0 && owner == pid && XGetWindowAttributes(display, parent, &attributes)
        && attributes.map_state == IsViewable)
        return parent;
    // Entering a window owned by the tray process lifts the restriction for that subtree only.
    // hostPid is passed by value, so sibling subtrees keep it.
    if (owner == hostPid)
        hostPid = 0;
    Window root = 0, up = 0, *children = nullptr;
    unsigned int count = 0;
    // A depth limit of 12 bounds the recursion.
    if (depth > 12 || !XQueryTree(display, parent, &root, &up, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && !found; ++i)
        found = findWindowOf(display, children[i], pid, hostPid, depth + 1);
    if (children)
        XFree(children);
    return found;
}

} // namespace

QRect embeddedIconRectOf(qint64 pid, qint64 trayPid)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    QRect rect;
    XWindowAttributes attributes;
    // The walk starts at the root with the tray's pid as the restriction. Coordinates are
    // translated into the icon's own root window.
    if (const Window icon = findWindowOf(display, DefaultRootWindow(display), long(pid), long(trayPid), 0);
        icon && XGetWindowAttributes(display, icon, &attributes)) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display, icon, attributes.root, 0, 0, &x, &y, &child);
        rect = QRect(x, y, attributes.width, attributes.height);
    }
    XCloseDisplay(display);
    return rect;
}

// Motion, press and release are each flushed with XSync and spaced 30 ms apart. True means only
// that the events were sent, not that anything received them.
bool clickAt(int x, int y, int button)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    QThread::msleep(30);
    XTestFakeButtonEvent(display, unsigned(button), True, CurrentTime);
    XSync(display, False);
    QThread::msleep(30);
    XTestFakeButtonEvent(display, unsigned(button), False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

bool movePointerTo(int x, int y)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

// A WM_PROTOCOLS ClientMessage carrying WM_DELETE_WINDOW in data.l[0]. With an empty event mask it
// is delivered to the client that created the window.
bool closeAsTheWindowManagerDoes(unsigned long window)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, Window(window), False, NoEventMask, &event) != 0;
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

QImage grabScreen(const QRect &rect)
{
    // Window 0 grabs from the whole screen. RGB32 drops alpha so that pixelColor compares only the
    // colour.
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Counts pixels whose summed RGB difference exceeds 120. Against a white background, (32,32,32)
// differs by 669 and counts, while (200,255,255) differs by 55 and does not. The rect is inclusive
// and must lie inside the image.
int pixelsUnlike(const QImage &image, const QRect &rect, const QColor &background)
{
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += std::abs(c.red() - background.red()) + std::abs(c.green() - background.green())
                         + std::abs(c.blue() - background.blue())
                     > 120;
        }
    return count;
}

// A pixel counts when red exceeds both green and blue by more than 70. (200,100,100) counts;
// (200,150,100) does not, since its red leads green by only 50.
int redPixels(const QImage &image, const QRect &rect)
{
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            count += c.red() > c.green() + 70 && c.red() > c.blue() + 70;
        }
    return count;
}

} // namespace traytest
