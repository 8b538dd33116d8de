#pragma once

// What the system says about the two permissions the dictation tool needs.
//
// Linux has no per-application permission store, so "granted" means the
// facility is actually usable: accessibility needs an X display and an enabled
// AT-SPI bus, the microphone needs a reachable audio server with a default
// source. The status values mirror the four answers a platform permission API
// gives, so the state mapping above it is the same on every platform.

namespace platform {

enum class MicrophoneAuthorization : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;

    // True when text can be read from and inserted into other applications and
    // global keys can be observed. Never shows anything to the user.
    virtual bool isAccessibilityTrusted() = 0;

    // The microphone's authorization as a raw status value; callers map values
    // outside the known four themselves. Never shows anything to the user.
    virtual int microphoneAuthorizationStatus() = 0;
};

} // namespace platform
