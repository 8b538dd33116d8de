#pragma once

// Ending this process's keyboard grabs before synthetic keys are sent.
//
// While a passively grabbed key (the hotkey, a shortcut) is held, the X server
// sends the whole keyboard to the client that holds the grab, so synthetic
// keys meant for the focused window would come back to us. Each connection of
// this process that may hold such a grab registers its event loop here;
// releaseKeyboardGrabs() has every one of them end its active grab.

#include <X11/Xlib.h>

#include <chrono>
#include <memory>

namespace platform {

namespace x11 {
class EventLoop;
// Registers the loop that owns `display` (used only on the loop's thread).
// The registry keeps it weakly: a loop that has gone is skipped.
void addGrabHolder(const std::shared_ptr<EventLoop> &loop, Display *display);
} // namespace x11

// Any thread but a grab holder's own. Asks every registered connection to end
// its active keyboard grab (XUngrabKeyboard) and waits until each has done so,
// at most `timeout` for each. The passive grabs stay: the next press of the
// key grabs again.
void releaseKeyboardGrabs(std::chrono::milliseconds timeout = std::chrono::milliseconds(250));

} // namespace platform
