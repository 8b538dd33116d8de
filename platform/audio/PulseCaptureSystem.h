#pragma once

#include "CaptureSystem.h"

#include <chrono>

namespace platform::audio {

// Capture from a PulseAudio server (the one PULSE_SERVER or the session
// names; never autospawned). Each session owns its own connection and a
// threaded main loop, whose thread delivers the buffers. Every wait on the
// server is bounded by `timeout`, so a hung or vanished server can never
// block the caller for longer.
class PulseCaptureSystem final : public CaptureSystem {
public:
    explicit PulseCaptureSystem(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    std::optional<CaptureDevice> defaultInputDevice() override;
    std::unique_ptr<CaptureSession> makeSession() override;

private:
    std::chrono::milliseconds m_timeout;
};

} // namespace platform::audio
