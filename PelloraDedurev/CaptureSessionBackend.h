#pragma once

#include "AudioBufferStorage.h"

#include <AudioConverter.h>
#include <CaptureSystem.h>
#include <SerialQueue.h>

#include <QString>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

// Records the default input device and converts what it delivers, buffer by
// buffer, to 16 kHz mono float appended to an AudioBufferStorage.
//
// Threads: start() and stop() run on sessionQueue() only. Buffers are handed
// from the audio system's thread to sampleBufferQueue(), which alone owns the
// converter and its source format; the capturing flag that tells the samples
// queue whether a buffer is still wanted is atomic.
class CaptureSessionBackend {
public:
    enum class CaptureError { noDevice, sessionRejectedInput, sessionRejectedOutput, sessionFailedToStart };

    // What start() throws for a CaptureError; what() is the description text.
    class Error : public std::exception {
    public:
        explicit Error(CaptureError error);
        CaptureError error() const { return m_error; }
        const char *what() const noexcept override;

    private:
        CaptureError m_error;
        QByteArray m_text;
    };

    // `system` is the platform's capture; without one, the PulseAudio server.
    explicit CaptureSessionBackend(std::shared_ptr<platform::audio::CaptureSystem> system = nullptr);
    // Stops any session and lets both queues finish.
    ~CaptureSessionBackend();

    CaptureSessionBackend(const CaptureSessionBackend &) = delete;
    CaptureSessionBackend &operator=(const CaptureSessionBackend &) = delete;

    // Session queue only. Ends any earlier session, then sets up and starts a
    // new one appending to `buffer`. Throws Error, or the platform's
    // CaptureFailure when the device cannot be opened.
    void start(const std::shared_ptr<AudioBufferStorage> &buffer);
    // Session queue only. Stops and forgets the session. Buffers the device
    // had already delivered are converted and appended first, and the
    // resampler's last samples with them, so a recording loses no tail.
    void stop();

    platform::audio::SerialQueue &sessionQueue() { return m_sessionQueue; }
    platform::audio::SerialQueue &sampleBufferQueue() { return m_sampleBufferQueue; }
    bool isCapturing() const { return m_isCapturing.load(); }

    static const platform::audio::AudioFormat &targetFormat();

    // Samples queue only: converts one delivered buffer and appends it to `buffer`.
    void captureOutput(platform::audio::SampleBuffer &&sampleBuffer, AudioBufferStorage &buffer);

private:
    // Samples thread: appends what the converter still holds to `buffer`.
    void flushConverterInto(AudioBufferStorage &buffer);

    std::shared_ptr<platform::audio::CaptureSystem> m_system;
    // Session queue: the session, its device and the store it fills.
    std::unique_ptr<platform::audio::CaptureSession> m_captureSession;
    std::optional<platform::audio::CaptureDevice> m_currentInput;
    platform::audio::SerialQueue m_sampleBufferQueue;
    platform::audio::SerialQueue m_sessionQueue;
    std::shared_ptr<AudioBufferStorage> m_buffer;
    // Samples queue only.
    std::unique_ptr<platform::audio::AudioConverter> m_converter;
    std::optional<platform::audio::AudioFormat> m_sourceFormat;
    std::vector<float> m_output; // reused output of each conversion

    std::atomic<bool> m_isCapturing{false};
};

// The case's name ("noDevice"), as log lines show it.
QString toString(CaptureSessionBackend::CaptureError error);
// The case's description ("No audio input device available").
QString description(CaptureSessionBackend::CaptureError error);
