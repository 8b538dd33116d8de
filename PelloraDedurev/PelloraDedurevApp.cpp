/*
 * Builds the history store, with a fallback to memory, and reacts to permission and recording
 * changes in AppState. attachChangeHandlers takes the current values as the baseline, then defers
 * each change to a queued call that compares it with the last value seen. All permissions granted
 * starts the services and hands over the store. Accessibility denied tears the services down and
 * opens onboarding. Microphone denied stops the audio service. launch attaches the handlers before
 * running the delegate's launch sequence, so changes made during launch are seen.
 */
#include "PelloraDedurevApp.h"

#include "AppDelegate.h"
#include "AudioCaptureService.h"
#include "Log.h"
#include "ModelContainer.h"
#include "TextCleaningService.h"
#include "TranscriptionService.h"

#include <QMetaObject>

namespace {
// Unknown and denied both count as not granted.
bool allGranted(const PermissionState &p)
{
    return p.accessibility == PermissionStatus::granted && p.microphone == PermissionStatus::granted;
}
} // namespace

PelloraDedurevApp::PelloraDedurevApp(std::unique_ptr<AppDelegate> delegate, OpenWindow openWindow,
                                     const QString &storePath)
    : m_appDelegate(std::move(delegate))
    , m_openWindow(std::move(openWindow))
    , m_modelContainer(makeModelContainer(storePath.isEmpty() ? ModelContainer::defaultStorePath() : storePath))
{
}

PelloraDedurevApp::~PelloraDedurevApp() = default;

std::shared_ptr<ModelContainer> PelloraDedurevApp::makeModelContainer(const QString &path)
{
    QString error;
    // Falls back to a store in memory, then to null. Callers and the pipeline must accept a null
    // container.
    if (auto container = ModelContainer::open(path, &error))
        return container;
    logLine(QStringLiteral("[PelloraDedurevApp] ModelContainer init failed, using in-memory store: ") + error);
    QString memoryError;
    if (auto container = ModelContainer::openInMemory(&memoryError))
        return container;
    // Dictation still works without a history: the pipeline stores nothing.
    logLine(QStringLiteral("[PelloraDedurevApp] in-memory store failed too, history is off: ") + memoryError);
    return nullptr;
}

void PelloraDedurevApp::attachChangeHandlers()
{
    // Attaching twice would connect every handler twice; the flag makes later calls do nothing.
    if (m_handlersAttached)
        return;
    m_handlersAttached = true;
    AppState &state = m_appDelegate->appState();
    // Seeding from the current values means only a later, different value runs a handler.
    m_lastAllGranted = allGranted(state.permissionState());
    m_lastAccessibility = state.permissionState().accessibility;
    m_lastMicrophone = state.permissionState().microphone;
    m_lastRecordingState = state.recordingState();

    // The value is taken when it is written; the handler runs on a later turn
    // of the main thread, never inside the write.
    connect(&state, &AppState::permissionStateChanged, this, [this, &state] {
        // The snapshot is taken at signal time, so several quick writes each queue their own
        // value. The combined check runs first. When accessibility turns granted while the
        // microphone is already granted, the services start before handleAccessibilityChange sees
        // "granted" and returns.
        const PermissionState now = state.permissionState();
        QMetaObject::invokeMethod(
            this,
            [this, now] {
                const bool granted = allGranted(now);
                if (granted != m_lastAllGranted) {
                    m_lastAllGranted = granted;
                    handleAllPermissionsGrantedChange(granted);
                }
                if (now.accessibility != m_lastAccessibility) {
                    m_lastAccessibility = now.accessibility;
                    handleAccessibilityChange(now.accessibility);
                }
                if (now.microphone != m_lastMicrophone) {
                    m_lastMicrophone = now.microphone;
                    handleMicrophoneChange(now.microphone);
                }
            },
            Qt::QueuedConnection);
    });
    connect(&state, &AppState::recordingStateChanged, this, [this, &state] {
        const RecordingState now = state.recordingState();
        QMetaObject::invokeMethod(
            this,
            [this, now] {
                // A queued value equal to the last one logged, for example a write that changed
                // nothing, is skipped.
                if (now == m_lastRecordingState)
                    return;
                m_lastRecordingState = now;
                logRecordingStateChange(now);
            },
            Qt::QueuedConnection);
    });
}

void PelloraDedurevApp::launch(FirstAppearance firstAppearance)
{
    // The handlers are attached before the launch sequence, so permission writes during the
    // sequence reach them on a later turn.
    attachChangeHandlers();
    m_appDelegate->applicationDidFinishLaunching();
    if (firstAppearance == FirstAppearance::byMenuBar)
        return;
    // Nothing reports an appearance: treat the end of the launch sequence as
    // the first one, so the store reaches the pipeline before the first dictation.
    QMetaObject::invokeMethod(this, [this] { handleMenuContentAppear(); }, Qt::QueuedConnection);
}

void PelloraDedurevApp::handOverContainer()
{
    // Without a transcription service the store is not handed over. A later grant or appearance
    // tries again.
    if (m_appDelegate->transcriptionService)
        m_appDelegate->transcriptionService->modelContainer = m_modelContainer;
}

void PelloraDedurevApp::handleMenuContentAppear()
{
    // Onboarding opens while any permission is missing; the store is handed over either way.
    if (!allGranted(m_appDelegate->appState().permissionState()) && m_openWindow)
        m_openWindow(QStringLiteral("onboarding"));
    handOverContainer();
}

void PelloraDedurevApp::handleAnotherStart()
{
    if (!allGranted(m_appDelegate->appState().permissionState()) && m_openWindow)
        m_openWindow(QStringLiteral("onboarding"));
}

void PelloraDedurevApp::handleAllPermissionsGrantedChange(bool granted)
{
    // Losing a permission is left to the per-permission handlers below.
    if (!granted)
        return;
    m_appDelegate->initializeServicesIfPermitted();
    handOverContainer();
}

void PelloraDedurevApp::handleAccessibilityChange(PermissionStatus status)
{
    // Only a denial acts here; unknown and granted do nothing.
    if (status != PermissionStatus::denied)
        return;
    m_appDelegate->tearDownServices();
    if (m_openWindow)
        m_openWindow(QStringLiteral("onboarding"));
}

void PelloraDedurevApp::handleMicrophoneChange(PermissionStatus status)
{
    if (status != PermissionStatus::denied)
        return;
    // A capture in progress is aborted before the service is released.
    if (m_appDelegate->audioCaptureService)
        m_appDelegate->audioCaptureService->abortCapture();
    m_appDelegate->audioCaptureService.reset();
}

void PelloraDedurevApp::logRecordingStateChange(RecordingState state)
{
    logLine(QStringLiteral("[App] recordingState changed to ") + toString(state) + QStringLiteral(", audioService=")
            + (m_appDelegate->audioCaptureService ? QStringLiteral("true") : QStringLiteral("false"))
            + QStringLiteral(", tsService=")
            + (m_appDelegate->transcriptionService ? QStringLiteral("true") : QStringLiteral("false")));
}

void PelloraDedurevApp::onRetryModelDownload()
{
    // Both retry actions do nothing while their service is absent.
    if (m_appDelegate->transcriptionService)
        m_appDelegate->transcriptionService->retryModelDownload();
}

void PelloraDedurevApp::onRetryCleanupModelDownload()
{
    if (m_appDelegate->textCleaningService)
        m_appDelegate->textCleaningService->retryModelDownload();
}
