/*
 * Keeps at most one window per id. Factories are registered by id. open either brings the existing
 * window forward, or builds a new one, centres it, emits windowCreated and shows it. A window that
 * becomes hidden is removed from m_open and deleted later. m_open holds QPointers, so a window
 * deleted elsewhere reads as null and counts as not open.
 */
#include "SceneWindows.h"

#include "Log.h"
#include "WindowActivation.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

// Raise and activate; on X11 also ask the window manager, whose focus-stealing
// prevention may refuse a plain activation from a background application.
void bringForward(QWindow *window)
{
    window->show();
    window->raise();
    window->requestActivate();
    // The extra activation request goes only to the X11 window manager; other platforms rely on
    // requestActivate alone.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        platform::requestWindowActivation(window->winId());
}

} // namespace

SceneWindows::SceneWindows(QObject *parent)
    : QObject(parent)
{
}

SceneWindows::~SceneWindows()
{
    // Deletes the windows still open; a QPointer already nulled by deletion yields null, and
    // deleting null does nothing.
    for (const QPointer<QWindow> &window : std::as_const(m_open))
        delete window.data();
}

void SceneWindows::registerWindow(const QString &id, Factory factory)
{
    m_factories.insert(id, std::move(factory));
}

QWindow *SceneWindows::window(const QString &id) const
{
    // A missing id gives a default QPointer, hence null.
    return m_open.value(id).data();
}

bool SceneWindows::open(const QString &id)
{
    if (QWindow *existing = window(id)) {
        bringForward(existing);
        return true;
    }
    const auto factory = m_factories.constFind(id);
    if (factory == m_factories.constEnd()) {
        logLine(QStringLiteral("[SceneWindows] no window with id ") + id);
        return false;
    }
    // A factory may return null, which is reported and leaves nothing in m_open.
    std::unique_ptr<QWindow> built = (*factory)();
    if (!built) {
        logLine(QStringLiteral("[SceneWindows] window ") + id + QStringLiteral(" could not be built"));
        return false;
    }
    // From here the window is owned through m_open: the hide handler deletes it later, or the
    // destructor deletes it.
    QWindow *window = built.release();
    m_open.insert(id, window);
    // Closed (hidden) means gone: the next opening builds a fresh window.
    connect(window, &QWindow::visibleChanged, this, [this, id, window](bool visible) {
        if (visible)
            return;
        // Removes the entry only while it still points at this window, so a newer window for the
        // same id is left in place.
        if (m_open.value(id) == window)
            m_open.remove(id);
        window->deleteLater();
    });
    // Example: an available area of 1920×1080 at the origin has centre (959, 539). An 800×600
    // window is then placed at (559, 239).
    if (QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->setPosition(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    // Emitted before the window is shown, so listeners can set it up while it is still hidden.
    emit windowCreated(id, window);
    bringForward(window);
    return true;
}
