#pragma once

// What the system says about the two permissions the dictation tool needs.
//
// Linux has no per-application permission store, so "granted" means the
// facility is actually usable: accessibility needs an X display, an enabled
// AT-SPI bus and the hotkey's grab of the right Super key; the microphone needs
// a reachable audio server (a server without a default source is the
// recording's "no device", not a refusal). The status values mirror the four
// answers a platform permission API gives, so the state mapping above it is
// the same on every platform.

#include <string>
#include <vector>

namespace platform {

enum class MicrophoneAuthorization : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

// Both answers at once, with what is missing for them.
struct PermissionReport {
    bool accessibilityTrusted = false;
    int microphoneStatus = int(MicrophoneAuthorization::notDetermined);
    // One short phrase per missing prerequisite, for a log line:
    // "the accessibility bus (AT-SPI) is not enabled".
    std::vector<std::string> missing;
};

// Accessibility and, when it is refused, whether another client holding the
// right Super key is a reason (the hotkey needs that key; settings cannot help).
struct AccessibilityAnswer {
    bool trusted = false;
    bool hotkeyHeldElsewhere = false;
};

class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;

    // True when text can be read from and inserted into other applications and
    // global keys can be observed. Never shows anything to the user.
    virtual bool isAccessibilityTrusted() = 0;

    // isAccessibilityTrusted() with the reason above. The default names none.
    virtual AccessibilityAnswer accessibility() { return {isAccessibilityTrusted(), false}; }

    // The microphone's authorization as a raw status value; callers map values
    // outside the known four themselves. Never shows anything to the user.
    virtual int microphoneAuthorizationStatus() = 0;

    // Both questions (asked once each) and what is missing. The default names
    // each permission that is not there.
    virtual PermissionReport report()
    {
        PermissionReport r;
        r.accessibilityTrusted = isAccessibilityTrusted();
        r.microphoneStatus = microphoneAuthorizationStatus();
        if (!r.accessibilityTrusted)
            r.missing.push_back("accessibility is not available");
        if (r.microphoneStatus != int(MicrophoneAuthorization::authorized))
            r.missing.push_back("the microphone is not available");
        return r;
    }
};

} // namespace platform
