#pragma once

// Global key combinations on X11: each registered combination is grabbed on
// the root window (so it reaches no application) and its presses and
// releases are reported. Used by the named-shortcut facility.
//
// Runs one thread of its own with its own connection. Auto-repeat of a held
// combination is not reported as further presses.

#include "XResult.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// X modifier masks a combination may use (values of <X11/X.h>).
namespace grabmods {
inline constexpr uint32_t shift = 1 << 0;   // ShiftMask
inline constexpr uint32_t control = 1 << 2; // ControlMask
inline constexpr uint32_t alt = 1 << 3;     // Mod1Mask
inline constexpr uint32_t super = 1 << 6;   // Mod4Mask
inline constexpr uint32_t all = shift | control | alt | super;
} // namespace grabmods

class ShortcutGrabber {
public:
    // Called on the grabber's thread: the combination `id` went down or up.
    using Callback = std::function<void(int id, bool press)>;

    // Opens a connection to `displayName` (nullptr: $DISPLAY) and starts the
    // thread. Null with `error` set when the display cannot be opened.
    static std::unique_ptr<ShortcutGrabber> create(Callback callback, std::string *error,
                                                   const char *displayName = nullptr);
    ~ShortcutGrabber(); // releases every grab and joins the thread
    ShortcutGrabber(const ShortcutGrabber &) = delete;
    ShortcutGrabber &operator=(const ShortcutGrabber &) = delete;

    // Grabs the key carrying `keysym` with exactly `modifiers` (grabmods),
    // whatever the state of Num Lock and Caps Lock. Replaces an earlier grab
    // under the same id. Fails, grabbing nothing, when no key carries the
    // keysym or another client holds the combination (BadAccess).
    XStatus grab(int id, uint32_t keysym, uint32_t modifiers);
    void ungrab(int id);

    struct Impl;

private:
    explicit ShortcutGrabber(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
