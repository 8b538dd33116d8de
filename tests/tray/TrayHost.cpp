#include "TrayHost.h"

#include <QApplication>
#include <QWidget>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <csignal>

namespace traytest {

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
    if (!tint.isEmpty())
        args << QStringLiteral("--transparent") << QStringLiteral("true") << QStringLiteral("--alpha")
             << QStringLiteral("0") << QStringLiteral("--tint") << tint;
    return host.start(QStringLiteral("trayer"), args);
}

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

QImage grabScreen(const QRect &rect)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, rect.x(), rect.y(), rect.width(), rect.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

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
