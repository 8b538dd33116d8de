#pragma once

namespace platform {

// Asks the window manager to activate the top-level X11 window `windowId`
// (a _NET_ACTIVE_WINDOW request sent to the root window, as a pager would, so
// that focus-stealing prevention does not refuse it). False when no X display
// could be opened or `windowId` is 0. The manager may still ignore the request.
bool requestWindowActivation(unsigned long windowId);

} // namespace platform
