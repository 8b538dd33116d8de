#pragma once

#include <memory>

class AppState;
class AudioBufferStorage;
class CaptureSessionBackend;

namespace platform::audio {
class CaptureSystem;
}

// Records the microphone while the hotkey is held and publishes the recording
// (16 kHz mono float) to AppState::audioBuffer. Main thread only; start and
// stop wait for the capture session thread, which sets up or ends the session.
class AudioCaptureService {
public:
    // `appState` must outlive the service. `system` is the platform's capture;
    // without one the service records from the PulseAudio server.
    explicit AudioCaptureService(AppState &appState,
                                 std::shared_ptr<platform::audio::CaptureSystem> system = nullptr);
    ~AudioCaptureService();

    AudioCaptureService(const AudioCaptureService &) = delete;
    AudioCaptureService &operator=(const AudioCaptureService &) = delete;

    // Starts recording into a cleared store; never throws: a refused or failed
    // start is logged and sets the recording state back to idle.
    void startCapture();
    // Stops recording and moves the samples to AppState::audioBuffer.
    void stopCapture();
    // Stops recording and delivers nothing, whether or not a recording runs.
    void abortCapture();

    bool isCapturing() const { return m_isCapturing; }

private:
    AppState &m_appState;
    std::unique_ptr<CaptureSessionBackend> m_backend;
    std::shared_ptr<AudioBufferStorage> m_buffer;
    bool m_isCapturing = false;
};
