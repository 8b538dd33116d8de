#pragma once

#include "PermissionProbe.h"

#include <chrono>
#include <string>

namespace platform {

// The real probes: X11 (a display, and the right Super key free for the
// hotkey's grab or held by this process's own tap) + AT-SPI for accessibility;
// a reachable PulseAudio server for the microphone. Any thread.
class LinuxPermissionProbe final : public PermissionProbe {
public:
    // `timeout` bounds every question asked of the audio server or the bus, so a
    // hung service can never freeze the caller (the main thread at launch).
    explicit LinuxPermissionProbe(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    bool isAccessibilityTrusted() override;
    AccessibilityAnswer accessibility() override;
    int microphoneAuthorizationStatus() override;
    PermissionReport report() override;

    // The parts, for tests and diagnostics.
    static bool xDisplayReachable();
    bool atspiBusEnabled() const;
    // The hotkey's tap could grab the right Super key now; else why not, and
    // whether another client holds it.
    static bool hotkeyGrabPossible(std::string *why = nullptr, bool *heldElsewhere = nullptr);
    // The audio server answers (with or without a default source).
    bool audioServerReachable() const;

    // Turns the desktop's accessibility bus on (the counterpart of asking for
    // trust). Returns true when the bus reports enabled afterwards.
    bool enableAccessibility();

private:
    std::chrono::milliseconds m_timeout;
};

} // namespace platform
