#pragma once

#include "AudioFormat.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform::audio {

// The audio system refused something; what() is its own description, meant
// to be shown as is ("Connection refused", "Audio server did not answer").
class CaptureFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An input device as the audio system names it.
struct CaptureDevice {
    std::string id;            // the system's name for it, used to open it
    std::string localizedName; // for people, e.g. "Built-in Audio Analog Stereo"
    AudioFormat format;        // its own rate and channel count
};

// One recording from one device. Made idle; set up with addInput and
// addOutput, then started. Methods are called from one thread at a time (the
// capture session queue); buffers arrive on a thread of the session's own.
class CaptureSession {
public:
    // Receives each captured buffer on the session's delivery thread; it should
    // hand the buffer on quickly and never call back into the session.
    using SampleHandler = std::function<void(SampleBuffer &&)>;

    virtual ~CaptureSession() = default;

    // Opens `device` as the session's input. Returns false when the session
    // cannot record from it (a format it cannot deliver as float samples);
    // throws CaptureFailure when the device or the audio system cannot be
    // reached.
    virtual bool addInput(const CaptureDevice &device) = 0;
    // Prepares delivery of the input's audio, in the device's own format as
    // interleaved 32-bit floats, to `handler`. False when the system refuses.
    virtual bool addOutput(SampleHandler handler) = 0;
    // Starts recording; returns once it runs or has failed (bounded wait).
    virtual void startRunning() = 0;
    // True while the session records. A session whose device or audio server
    // went away stops running and delivers nothing more.
    virtual bool isRunning() const = 0;
    // Stops delivery; no handler call starts after it returns.
    virtual void stopRunning() = 0;
};

// Entry point to the platform's audio capture.
class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;

    // The device recordings come from by default; nothing when there is none
    // or the audio system cannot be reached.
    virtual std::optional<CaptureDevice> defaultInputDevice() = 0;
    virtual std::unique_ptr<CaptureSession> makeSession() = 0;
};

// The real one: the PulseAudio server of the user's session (PipeWire serves
// the same protocol).
std::shared_ptr<CaptureSystem> makePulseCaptureSystem();

} // namespace platform::audio
