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
inline constexpr uint32_t kKeysymInsert = 0xff63;
inline constexpr uint32_t kKeysymV = 0x0076; // lower-case v: the key, not the shifted symbol

struct KeyEvent {
    uint32_t keysym; // resolved to the first key that carries it
    bool press;      // true: key down, false: key up
};

// Posts `events` in order. Fails without posting anything when the display
// cannot be opened, XTest is missing, or any keysym has no key on the current
// keyboard map (the message names it).
XStatus postKeyEvents(std::span<const KeyEvent> events, const char *displayName = nullptr);

// One press or release.
XStatus postKeyEvent(uint32_t keysym, bool press, const char *displayName = nullptr);

// The paste chord, Shift+Insert: X11's paste in text fields of every toolkit
// and in terminal emulators alike (Ctrl+V is a control character there). The
// terminals paste the PRIMARY selection with it, the other toolkits the
// CLIPBOARD. Where no key carries Insert, Ctrl+V is sent instead.
//
// So that the focused window gets exactly this chord:
// - this process's active keyboard grabs end first (releaseKeyboardGrabs());
//   a held hotkey would otherwise take the keys for us;
// - the modifier keys that are down (the held hotkey, a Shift or Alt the user
//   still holds) are released before the chord and pressed again after it,
//   in the same request stream, so they are down again when this returns.
//   Lock keys (Caps, Num, Scroll) are left alone: a press would toggle them.
XStatus postPasteChord(const char *displayName = nullptr);

} // namespace platform
