/*
 * Wraps the Pulse capture system so a test can see what reaches the service. Every call on the
 * system and on its sessions goes straight to an inner Pulse capture system. The one change is the
 * output handler, which is wrapped so each delivered buffer passes through observe first. observe
 * runs on the session's delivery thread and writes atomic counters (frames, first loud frame,
 * sample rate), and the test thread reads them through the accessors. Each Session holds a
 * reference to the WatchedPulseCapture that made it, so that object must outlive all of its
 * sessions.
 */
#pragma once

#include <CaptureSystem.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>

// The real audio server's capture (the server the environment names), watched
// on the way to the service: how many frames it has delivered and at which
// frame the first loud one came.
class WatchedPulseCapture : public platform::audio::CaptureSystem {
public:
    // Frames louder than `loudness` (any channel) count as loud.
    explicit WatchedPulseCapture(float loudness = 1.0f) : m_loudness(loudness) {}

    // A running total over every session this object has made, never reset, so a second recording
    // adds to the first.
    long long framesDelivered() const { return m_frames; }
    // Stays -1 until a sample above the loudness threshold is seen, and once set it never changes.
    long long firstLoudFrame() const { return m_firstLoud; }
    // Stays 0 until the first buffer arrives, then holds the rate of the latest buffer; callers
    // test for 0 before dividing by it.
    double sampleRate() const { return m_rate; }

    std::optional<platform::audio::CaptureDevice> defaultInputDevice() override { return m_inner->defaultInputDevice(); }
    std::unique_ptr<platform::audio::CaptureSession> makeSession() override
    {
        return std::make_unique<Session>(m_inner->makeSession(), *this);
    }

private:
    class Session : public platform::audio::CaptureSession {
    public:
        Session(std::unique_ptr<platform::audio::CaptureSession> inner, WatchedPulseCapture &watch)
            : m_inner(std::move(inner)), m_watch(watch)
        {
        }
        bool addInput(const platform::audio::CaptureDevice &device) override { return m_inner->addInput(device); }
        bool addOutput(SampleHandler handler) override
        {
            // Observation happens before the buffer is moved into the service's handler, because
            // after the move the buffer's contents may be gone.
            return m_inner->addOutput([this, handler = std::move(handler)](platform::audio::SampleBuffer &&buffer) {
                m_watch.observe(buffer);
                handler(std::move(buffer));
            });
        }
        void startRunning() override { m_inner->startRunning(); }
        bool isRunning() const override { return m_inner->isRunning(); }
        void stopRunning() override { m_inner->stopRunning(); }

    private:
        std::unique_ptr<platform::audio::CaptureSession> m_inner;
        WatchedPulseCapture &m_watch;
    };

    // On the session's delivery thread.
    void observe(const platform::audio::SampleBuffer &buffer)
    {
        m_rate = buffer.format.sampleRate;
        // The scan runs only until a first loud frame is found, so later buffers cost only the
        // counter updates. Example: with 2 channels, if interleaved index 7 is loud in a buffer
        // that starts after 1000 frames, the frame is 1000 + 7/2 = 1003.
        if (m_firstLoud < 0) {
            for (size_t i = 0; i < buffer.interleaved.size(); ++i) {
                if (std::fabs(buffer.interleaved[i]) > m_loudness) {
                    m_firstLoud = m_frames + static_cast<long long>(i / buffer.format.channels);
                    break;
                }
            }
        }
        // The total is updated after the scan, so during the scan m_frames is still this buffer's
        // starting frame.
        m_frames += static_cast<long long>(buffer.frameCount());
    }

    std::shared_ptr<platform::audio::CaptureSystem> m_inner = platform::audio::makePulseCaptureSystem();
    // With the default of 1.0, a sample must exceed 1.0 in magnitude to count as loud.
    const float m_loudness;
    std::atomic<long long> m_frames{0};
    std::atomic<long long> m_firstLoud{-1};
    std::atomic<double> m_rate{0};
};

