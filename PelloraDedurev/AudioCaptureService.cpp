/*
 * Runs the microphone recording for the hotkey: startCapture clears the store, checks the
 * microphone through the probe and starts the backend on its session queue. stopCapture ends the
 * session there, takes the samples from the shared store and publishes them to AppState. Failures
 * return the recording state to idle.
 */
#include "AudioCaptureService.h"

#include <cstdio>

#include "AppState.h"
#include "AudioBufferStorage.h"
#include "CaptureSessionBackend.h"
#include "Log.h"

#include <PermissionProbe.h>

#include <CaptureSystem.h>

AudioCaptureService::AudioCaptureService(AppState &appState, std::shared_ptr<platform::audio::CaptureSystem> system)
    : m_appState(appState)
    , m_backend(std::make_unique<CaptureSessionBackend>(std::move(system)))
    , m_buffer(std::make_shared<AudioBufferStorage>())
{
}

AudioCaptureService::~AudioCaptureService() = default;

void AudioCaptureService::startCapture()
{
    if (m_isCapturing) {
        logLine(QStringLiteral("[AudioCaptureService] already capturing \u2014 ignoring"));
        return;
    }
    // Asks the probe directly instead of reading AppState's cached permission, so a revocation
    // since the last refresh is caught.
    if (m_appState.permissionProbe().microphoneAuthorizationStatus()
        != int(platform::MicrophoneAuthorization::authorized)) {
        logLine(QStringLiteral("[AudioCaptureService] mic not granted \u2014 aborting"));
        m_appState.setRecordingState(RecordingState::idle);
        return;
    }

    // Both the store and AppState are emptied first, so a previous recording is never published
    // again.
    m_buffer->clear();
    m_appState.setAudioBuffer(std::vector<float>());

    bool failed = false;
    QString failure;
    try {
        m_backend->sessionQueue().sync([this] { m_backend->start(m_buffer); });
    } catch (const CaptureSessionBackend::Error &error) {
        failed = true;
        failure = toString(error.error()); // the case name, not the description
    } catch (const std::exception &error) {
        failed = true;
        failure = QString::fromUtf8(error.what());
    }
    if (failed) {
        logLine(QStringLiteral("[AudioCaptureService] startCapture failed: ") + failure);
        m_appState.setRecordingState(RecordingState::idle);
        return;
    }

    m_isCapturing = true;
    logLine(QStringLiteral("[AudioCaptureService] capture started"));
}

void AudioCaptureService::stopCapture()
{
    // Without a running capture nothing is delivered, not even an empty buffer.
    if (!m_isCapturing)
        return;
    m_backend->sessionQueue().sync([this] { m_backend->stop(); });
    m_isCapturing = false;

    // Taken only after the backend's stop, which has already flushed the resampler's last samples
    // into the store.
    std::vector<float> samples = m_buffer->take();
    const size_t count = samples.size();
    m_appState.setAudioBuffer(std::move(samples));
    // The C library's "%.1f" (Qt's own formatting rounds halves up): 4000
    // samples are "0.2s".
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", double(count) / 16000.0);
    logLine(QStringLiteral("[AudioCaptureService] delivered %1 samples (%2s)").arg(count).arg(QLatin1String(seconds)));
}

void AudioCaptureService::abortCapture()
{
    // The samples stay in the store until the next startCapture clears it.
    m_backend->sessionQueue().sync([this] { m_backend->stop(); });
    m_isCapturing = false;
}
