#pragma once

#include <string>

namespace platform {

// Asks the window manager to activate the top-level X11 window `windowId`
// (a _NET_ACTIVE_WINDOW request sent to the root window, as a pager would, so
// that focus-stealing prevention does not refuse it). False when no X display
// could be opened or `windowId` is 0. The manager may still ignore the request.
bool requestWindowActivation(unsigned long windowId);

// The name the running EWMH window manager gives itself (_NET_WM_NAME of the
// window that _NET_SUPPORTING_WM_CHECK names, e.g. "Openbox", "KWin",
// "Mutter"). Empty when no X display could be opened, no manager runs or it
// does not say.
std::string windowManagerName();

} // namespace platform
