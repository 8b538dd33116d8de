#pragma once

// Serving a selection over Xlib, for programs without Qt's clipboard: the
// process that keeps the selections after the program (keepSelections), and
// other small X clients.
#include "Clipboard.h"

#include <X11/Xlib.h>

#include <vector>

namespace platform::pasteboard {

// Tells the requestor that `request` is done: the answer is in `property`,
// or None when it was refused.
void notifyRequestor(Display *d, const XSelectionRequestEvent &request, Atom property);

// Answers `request` from `entries`: TARGETS lists them, a type gets its bytes,
// anything else is refused. The text ("text/plain") also goes out as
// UTF8_STRING. A representation too large for one X request is not offered
// (no incremental transfer).
void answerRequest(Display *d, const XSelectionRequestEvent &request, const std::vector<ClipboardEntry> &entries);

} // namespace platform::pasteboard
