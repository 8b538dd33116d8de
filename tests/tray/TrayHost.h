#pragma once

#include <QImage>
#include <QProcess>
#include <QRect>
#include <QStringList>

#include <memory>

// Tray hosts for the tests, run as child processes on the test's display and
// session bus, and a real pointer for clicking into them.
namespace traytest {

// A child process stopped (by its pid) when this object goes.
class HostProcess {
public:
    HostProcess() = default;
    ~HostProcess();
    // Starts `program`; false when it cannot start.
    bool start(const QString &program, const QStringList &arguments);
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
};

// trayer (an XEmbed system tray) at the top right of the screen. `tint` is
// the panel colour ("0xrrggbb"); empty keeps trayer's own.
bool startTrayer(HostProcess &host, const QString &tint = {});

// Where the application's XEmbed tray icon sits on the screen, once a tray
// has embedded it; empty before. (QSystemTrayIcon::geometry() cannot tell:
// Qt does not follow the reparenting into the tray.)
QRect embeddedIconRect();
// The same for the tray icon of another process `pid`: its window (by
// _NET_WM_PID) embedded in a window of the tray process `trayPid`.
QRect embeddedIconRectOf(qint64 pid, qint64 trayPid);

// A real click through the X server (XTest) at global position (x, y).
bool clickAt(int x, int y, int button);
// Moves the pointer there (XTest), clicking nothing.
bool movePointerTo(int x, int y);

// Asks the top-level X window `window` to close as a window manager does when
// the user closes it from the frame or a task bar (WM_DELETE_WINDOW).
bool closeAsTheWindowManagerDoes(unsigned long window);

// The screen's pixels in `rect` (global coordinates).
QImage grabScreen(const QRect &rect);

// Pixels of `image` inside `rect` whose colour is far from `background`.
int pixelsUnlike(const QImage &image, const QRect &rect, const QColor &background);
// Pixels that are clearly red.
int redPixels(const QImage &image, const QRect &rect);

} // namespace traytest
