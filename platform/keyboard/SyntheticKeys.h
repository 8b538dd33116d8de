#pragma once

// Synthetic key events through the XTest extension: they reach the focused
// window exactly as typed keys do.
//
// Each call opens its own short connection, posts its events in order and
// waits until the server has processed them, so the events have been
// delivered to the focused client's queue when the call returns. Safe from any
// thread.

#include "XResult.h"

#include <cstdint>
#include <span>

namespace platform {

// X keysyms used by callers (values from <X11/keysym.h>).
inline constexpr uint32_t kKeysymControlL = 0xffe3;
inline constexpr uint32_t kKeysymShiftL = 0xffe1;
inline constexpr uint32_t kKeysymSuperR = 0xffec;
inline constexpr uint32_t kKeysymV = 0x0076; // lower-case v: the key, not the shifted symbol

struct KeyEvent {
    uint32_t keysym; // resolved to the first key that carries it
    bool press;      // true: key down, false: key up
};

// Posts `events` in order. Fails without posting anything when the display
// cannot be opened, XTest is missing, or any keysym has no key on the current
// keyboard map (the message names it).
//
// Paste, for example:
//   postKeyEvents({{{kKeysymControlL, true}, {kKeysymV, true},
//                   {kKeysymV, false}, {kKeysymControlL, false}}});
XStatus postKeyEvents(std::span<const KeyEvent> events, const char *displayName = nullptr);

// One press or release.
XStatus postKeyEvent(uint32_t keysym, bool press, const char *displayName = nullptr);

// Control down, V down, V up, Control up: the paste chord.
XStatus postPasteChord(const char *displayName = nullptr);

} // namespace platform
