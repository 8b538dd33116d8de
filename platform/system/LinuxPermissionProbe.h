#pragma once

#include "PermissionProbe.h"

#include <chrono>

namespace platform {

// The real probes: X11 + AT-SPI for accessibility, PulseAudio for the microphone.
class LinuxPermissionProbe final : public PermissionProbe {
public:
    // `timeout` bounds every question asked of the audio server or the bus, so a
    // hung service can never freeze the caller (the main thread at launch).
    explicit LinuxPermissionProbe(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    bool isAccessibilityTrusted() override;
    int microphoneAuthorizationStatus() override;

    // The parts, for tests and diagnostics.
    static bool xDisplayReachable();
    bool atspiBusEnabled() const;

    // Turns the desktop's accessibility bus on (the counterpart of asking for
    // trust). Returns true when the bus reports enabled afterwards.
    bool enableAccessibility();

private:
    std::chrono::milliseconds m_timeout;
};

} // namespace platform
