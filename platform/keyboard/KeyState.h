#pragma once

// Physical key state, asked of the X server (XQueryKeymap).
//
// Each call opens its own short connection (about a millisecond on a local
// server), so it is safe from any thread and needs no set-up. Not meant for
// tight polling loops.

#include "XResult.h"

#include <cstdint>

namespace platform {

// True when any key whose unshifted symbol is `keysym` (an X keysym such as
// 0xffec, XK_Super_R) is down now. Fails when the display cannot be opened;
// a keysym that no key carries is simply not down.
XResult<bool> isKeyDown(uint32_t keysym, const char *displayName = nullptr);

// Is the right Super key (the dictation hotkey) physically down now?
XResult<bool> isRightSuperDown(const char *displayName = nullptr);

} // namespace platform
