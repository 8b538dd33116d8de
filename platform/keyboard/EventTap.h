#pragma once

// A keyboard event tap for X11: sees every modifier change of the whole
// display and reports it as a "flags changed" event, and swallows the right
// Super key so that no application receives its press or release.
//
// Events use the key codes and flag masks of the classic desktop convention
// that the hotkey logic is written against (right Command = 54, Command flag
// 0x100000, ...): the right Super key plays the right Command key.
//
// How it works: XInput 2 raw key events on the root window observe every key
// (they are delivered whoever holds the keyboard); a passive grab of the right
// Super key with any modifier takes that key from the applications. Other
// keys cannot be taken from applications on X11: for them the callback's
// verdict is ignored and the event always passes.

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

enum class TapEventType : uint32_t {
    flagsChanged = 12,
    // The tap stopped seeing the right Super key: the keyboard map moved it to
    // another key, so the grab is stale. The tap has disabled itself; enable it
    // again to grab the key where it is now.
    tapDisabledByTimeout = 0xFFFFFFFEu,
    tapDisabledByUserInput = 0xFFFFFFFFu, // never sent on X11; kept for completeness
    // The tap was enabled again but no key carries Super_R on the keyboard
    // map now, so nothing is grabbed. Sent once each time the key goes
    // missing; the tap keeps following the map and, when a key carries
    // Super_R again, disables itself (tapDisabledByTimeout) so that enabling
    // it grabs the key.
    rightCommandKeyMissing = 0xFFFFFFFDu,
};

namespace tapkeys {
inline constexpr uint16_t rightCommand = 54; // Super_R
inline constexpr uint16_t leftCommand = 55;  // Super_L
inline constexpr uint16_t leftShift = 56;
inline constexpr uint16_t capsLock = 57;
inline constexpr uint16_t leftOption = 58; // Alt_L, Meta_L
inline constexpr uint16_t leftControl = 59;
inline constexpr uint16_t rightShift = 60;
inline constexpr uint16_t rightOption = 61; // Alt_R, Meta_R, ISO_Level3_Shift (AltGr)
inline constexpr uint16_t rightControl = 62;
} // namespace tapkeys

namespace tapflags {
// Device-independent: one per modifier, set while either side is down
// (Caps Lock: while locked).
inline constexpr uint64_t alphaShift = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t alternate = 0x80000;
inline constexpr uint64_t command = 0x100000;
// Always set on keyboard events.
inline constexpr uint64_t nonCoalesced = 0x100;
// Device-dependent: which side is down.
inline constexpr uint64_t leftControlKey = 0x1;
inline constexpr uint64_t leftShiftKey = 0x2;
inline constexpr uint64_t rightShiftKey = 0x4;
inline constexpr uint64_t leftCommandKey = 0x8;
inline constexpr uint64_t rightCommandKey = 0x10;
inline constexpr uint64_t leftAlternateKey = 0x20;
inline constexpr uint64_t rightAlternateKey = 0x40;
inline constexpr uint64_t rightControlKey = 0x2000;
} // namespace tapflags

// One observed event. For flagsChanged: the key that changed and the flags
// after the change. For the disable notices both are 0.
struct TapEvent {
    uint16_t keyCode = 0;
    uint64_t flags = 0;
};

enum class TapVerdict { pass, consume };

// Called on the thread that runs the tap, for every event, with the user data
// given at creation. Must be quick: it delays the tap's next event.
using TapCallback = TapVerdict (*)(TapEventType type, const TapEvent &event, void *userData);

class KeyboardEventTap {
public:
    // Opens its own connection to `displayName` (nullptr: $DISPLAY), checks
    // for XInput 2.2 and grabs the right Super key. Returns null and sets
    // `error` when any of that fails, e.g. when another client holds the key
    // ("BadAccess"). The new tap is enabled but delivers nothing until run().
    // `keyHeldElsewhere`, when given, tells whether that was the reason.
    static std::unique_ptr<KeyboardEventTap> create(TapCallback callback, void *userData, std::string *error,
                                                    const char *displayName = nullptr, bool *keyHeldElsewhere = nullptr);
    // Whether create() would succeed now: true when a tap of this process
    // holds the right Super key already, else a trial tap is made and dropped
    // at once (the key is grabbed for that moment). Sets `error` as create()
    // does. Any thread.
    static bool canCreate(std::string *error, const char *displayName = nullptr, bool *keyHeldElsewhere = nullptr);
    ~KeyboardEventTap();
    KeyboardEventTap(const KeyboardEventTap &) = delete;
    KeyboardEventTap &operator=(const KeyboardEventTap &) = delete;

    // Delivers events on the calling thread until invalidate(). Call once.
    void run();
    // Any thread. Disabled: the grab is released (the right Super key reaches
    // applications again) and no event is delivered. Enabled: grabbed where the
    // key is now; should no key carry it, the tap stays enabled without a grab
    // (rightCommandKeyMissing) and grabs once a map change brings the key back.
    // Takes effect on the tap's thread, in call order.
    void setEnabled(bool enabled);
    // Any thread: run() returns soon after; the grab ends with it.
    void invalidate();

    struct Impl;

private:
    explicit KeyboardEventTap(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform
