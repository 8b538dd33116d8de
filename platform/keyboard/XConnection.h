#pragma once

// Internal to platform/keyboard: one owned Xlib connection and a scoped trap
// for protocol errors, so a vanished window or a refused grab becomes an error
// value instead of Xlib's default handler ending the process.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform::x11 {

class Connection {
public:
    Connection() = default;
    // Opens `displayName` (nullptr: $DISPLAY). On failure display() is null and
    // error() says why.
    explicit Connection(const char *displayName);
    ~Connection();
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    Display *display() const { return m_display; }
    explicit operator bool() const { return m_display != nullptr; }
    const std::string &error() const { return m_error; }

private:
    Display *m_display = nullptr;
    std::string m_error;
};

// Collects the protocol errors of one display while it lives. Traps on
// different displays (and threads) are independent; errors on a display
// without a trap are ignored rather than fatal.
class ErrorTrap {
public:
    explicit ErrorTrap(Display *display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap &) = delete;
    ErrorTrap &operator=(const ErrorTrap &) = delete;

    // Waits for the server to process every request so far, then returns the
    // first error code seen (Success when none).
    int sync();
    // The first error as text, e.g. "BadAccess (attempt to access private resource denied)".
    std::string describe(int code) const;

private:
    Display *m_display;
};

// The process ids of the clients `client` names (any XID of the client; 0:
// every client) on `d`, as the server knows them (X-Resource extension).
// Absent when the server cannot say. Defined in XClients.cpp.
std::optional<std::vector<pid_t>> clientPids(Display *d, XID client);

// The display name for messages: the given one, else $DISPLAY, else "(unset)".
std::string displayLabel(const char *displayName);

} // namespace platform::x11
