#pragma once

// Which application is in front: the process that owns the active window.
//
// With an EWMH window manager the root window's _NET_ACTIVE_WINDOW names the
// active client window. Without one (bare X server) there is only the input
// focus: the focus window, or the nearest of its ancestors whose process is
// known. A window's process is its _NET_WM_PID; many clients never set it, so
// the X server's own record of the client (X-Resource extension) stands in,
// and also replaces a _NET_WM_PID of a window whose WM_CLIENT_MACHINE names
// another host. Opens its own short connection, so it is safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

enum class FrontWindowSource {
    none,         // nothing was found (or the display could not be asked)
    activeWindow, // _NET_ACTIVE_WINDOW of the window manager
    inputFocus,   // the X input focus, no window manager
};

struct FrontApplication {
    std::optional<int32_t> pid;                         // absent: no front application
    FrontWindowSource source = FrontWindowSource::none; // how the window was found
    std::string error;                                  // set only when the display could not be opened
};

// A window manager that publishes _NET_ACTIVE_WINDOW is trusted even when it
// names no window (the desktop itself is in front): then there is no front
// application. The input focus is asked only when the property is missing.
FrontApplication queryFrontApplication(const char *displayName = nullptr);

} // namespace platform
