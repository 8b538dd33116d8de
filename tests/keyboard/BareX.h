#pragma once

// Fixtures for X11 paths that the desktop session cannot show: a private bare
// X server (no window manager, so no _NET_ACTIVE_WINDOW) and plain Xlib
// windows with chosen _NET_WM_PID values.

#include <QProcess>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace testsupport {

// Xvfb on a display of its own choosing, stopped when this goes.
class BareXServer {
public:
    BareXServer();
    ~BareXServer();
    bool ok() const { return !m_display.isEmpty(); }
    QByteArray display() const { return m_display; }

private:
    QProcess m_process;
    QByteArray m_display;
};

// A top-level window (with _NET_WM_PID = `pid` when given, and
// WM_CLIENT_MACHINE = `machine` when given) and a child of it, mapped on
// `display`. Lives as long as this object.
class PidWindow {
public:
    PidWindow(const char *display, std::optional<uint32_t> pid, const char *machine = nullptr);
    ~PidWindow();
    bool ok() const { return m_display != nullptr; }
    enum class Focus { topLevel, child, none, pointerRoot };
    void focus(Focus where);
    // Sets _NET_ACTIVE_WINDOW on the root as a window manager would
    // (0 = "no active window"); `toThis` names this window's top-level.
    void publishActive(bool toThis);

private:
    void *m_display = nullptr;
    unsigned long m_top = 0;
    unsigned long m_child = 0;
};

} // namespace testsupport

namespace testsupport {
// Moves `keysymName` from its key to a key that carries nothing, as a keyboard
// layout change would. Returns the new keycode, 0 when there is no free key.
int moveKeysymToFreeKey(const char *display, const char *keysymName);
// Puts `keysymName` (nullptr: nothing) as the only symbol of `keycode`.
void setKeysym(const char *display, int keycode, const char *keysymName);
} // namespace testsupport
