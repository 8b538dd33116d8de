#include "CaptureSessionBackend.h"

#include "Log.h"

#include <PulseCaptureSystem.h>

#include <charconv>
#include <cmath>
#include <string>

namespace audio = platform::audio;

namespace {

// A sample rate as a decimal number that always shows a fractional part:
// 48000.0, 44100.0, 22050.5.
std::string rateText(double rate)
{
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, rate);
    if (ec != std::errc())
        return "?";
    std::string s(text, end);
    if (std::isfinite(rate) && s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

} // namespace

QString toString(CaptureSessionBackend::CaptureError error)
{
    switch (error) {
    case CaptureSessionBackend::CaptureError::noDevice: return QStringLiteral("noDevice");
    case CaptureSessionBackend::CaptureError::sessionRejectedInput: return QStringLiteral("sessionRejectedInput");
    case CaptureSessionBackend::CaptureError::sessionRejectedOutput: return QStringLiteral("sessionRejectedOutput");
    case CaptureSessionBackend::CaptureError::sessionFailedToStart: return QStringLiteral("sessionFailedToStart");
    }
    return QStringLiteral("unknown");
}

QString description(CaptureSessionBackend::CaptureError error)
{
    switch (error) {
    case CaptureSessionBackend::CaptureError::noDevice: return QStringLiteral("No audio input device available");
    case CaptureSessionBackend::CaptureError::sessionRejectedInput: return QStringLiteral("Capture session rejected audio input");
    case CaptureSessionBackend::CaptureError::sessionRejectedOutput: return QStringLiteral("Capture session rejected audio output");
    case CaptureSessionBackend::CaptureError::sessionFailedToStart: return QStringLiteral("Capture session failed to start");
    }
    return QStringLiteral("Unknown capture error");
}

CaptureSessionBackend::Error::Error(CaptureError error)
    : m_error(error)
    , m_text(description(error).toUtf8())
{
}

const char *CaptureSessionBackend::Error::what() const noexcept
{
    return m_text.constData();
}

CaptureSessionBackend::CaptureSessionBackend(std::shared_ptr<audio::CaptureSystem> system)
    : m_system(system ? std::move(system) : audio::makePulseCaptureSystem())
    , m_sampleBufferQueue("com.pellora.dedurev.capture.samples")
    , m_sessionQueue("com.pellora.dedurev.capture.session")
{
}

CaptureSessionBackend::~CaptureSessionBackend()
{
    m_sessionQueue.sync([this] { stop(); });
    m_sessionQueue.shutdown();
    m_sampleBufferQueue.shutdown();
}

const audio::AudioFormat &CaptureSessionBackend::targetFormat()
{
    return audio::kTargetFormat;
}

void CaptureSessionBackend::start(const std::shared_ptr<AudioBufferStorage> &buffer)
{
    stop();

    std::optional<audio::CaptureDevice> device = m_system->defaultInputDevice();
    if (!device)
        throw Error(CaptureError::noDevice);

    std::unique_ptr<audio::CaptureSession> session = m_system->makeSession();
    if (!session->addInput(*device)) // a CaptureFailure passes through unchanged
        throw Error(CaptureError::sessionRejectedInput);

    // Buffers arrive on the audio system's thread; the samples queue converts
    // them in order. The store travels with each buffer.
    std::shared_ptr<AudioBufferStorage> store = buffer;
    const bool outputAdded = session->addOutput([this, store](audio::SampleBuffer &&sampleBuffer) {
        m_sampleBufferQueue.async([this, store, sampleBuffer = std::move(sampleBuffer)]() mutable {
            captureOutput(std::move(sampleBuffer), *store);
        });
    });
    if (!outputAdded)
        throw Error(CaptureError::sessionRejectedOutput);

    m_captureSession = std::move(session);
    m_currentInput = device;
    m_buffer = buffer;
    // The converter and its format were cleared on the samples queue by stop().

    m_captureSession->startRunning();
    if (!m_captureSession->isRunning())
        throw Error(CaptureError::sessionFailedToStart);

    m_isCapturing = true;
    logLine("[CaptureSessionBackend] capture started \u2014 device: " + m_currentInput->localizedName);
}

void CaptureSessionBackend::stop()
{
    if (m_captureSession) {
        if (m_captureSession->isRunning())
            m_captureSession->stopRunning();
        // Destroying the session ends its delivery thread: nothing more arrives.
        m_captureSession.reset();
    }
    m_currentInput.reset();

    // What was delivered before the stop still belongs to the recording: the
    // samples queue converts it first (it runs in order), then hands over what
    // the resampler still holds and forgets the converter.
    std::shared_ptr<AudioBufferStorage> store = m_buffer;
    m_sampleBufferQueue.sync([this, store] {
        if (m_converter && store && m_isCapturing)
            flushConverterInto(*store);
        m_converter.reset();
        m_sourceFormat.reset();
    });
    m_isCapturing = false;
}

void CaptureSessionBackend::flushConverterInto(AudioBufferStorage &buffer)
{
    m_output.clear();
    try {
        m_converter->flush(m_output);
    } catch (const audio::ConverterError &) {
        m_output.clear();
    }
    if (!m_output.empty())
        buffer.append(m_output.data(), m_output.size());
}

void CaptureSessionBackend::captureOutput(audio::SampleBuffer &&sampleBuffer, AudioBufferStorage &buffer)
{
    if (!m_isCapturing)
        return;

    const audio::AudioFormat inputFormat = sampleBuffer.format;
    if (!m_converter || !m_sourceFormat || *m_sourceFormat != inputFormat) {
        // A format change: the old converter's last samples come before the new format's.
        if (m_converter)
            flushConverterInto(buffer);
        m_sourceFormat = inputFormat;
        m_converter.reset();
        try {
            m_converter = std::make_unique<audio::AudioConverter>(inputFormat);
        } catch (const audio::ConverterError &) {
            logLine("[CaptureSessionBackend] converter creation failed for format: " + inputFormat.description());
            return;
        }
        logLine("[CaptureSessionBackend] converter created: " + rateText(inputFormat.sampleRate) + "Hz "
                + std::to_string(inputFormat.channels) + "ch \u2192 16kHz mono");
    }

    const size_t frames = sampleBuffer.frameCount();
    if (frames < 1)
        return;

    try {
        m_converter->convert(sampleBuffer.interleaved.data(), frames, m_output);
    } catch (const audio::ConverterError &) {
        return; // this buffer is lost; the recording goes on with the next
    } catch (const std::bad_alloc &) {
        return;
    }
    if (!m_output.empty())
        buffer.append(m_output.data(), m_output.size());
}
