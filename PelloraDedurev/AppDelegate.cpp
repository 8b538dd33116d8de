/*
 * Builds the one AppState and, once both permissions are granted, the dictation services, wiring
 * the hotkey's callbacks to audio capture and transcription. completeLaunch runs the launch steps
 * in order: login item, permission refresh, permission watcher, account service with its saved key
 * restored, then initializeServicesIfPermitted. Each service is created only while its pointer is
 * empty, so calling initializeServicesIfPermitted again fills in only what is missing.
 * tearDownServices stops the hotkey first and the capture next, then drops every dictation
 * service, while the account service stays.
 */
#include "AppDelegate.h"

#include "AppState.h"
#include "AudioCaptureService.h"
#include "HotkeyService.h"
#include "Log.h"
#include "LoginItem.h"
#include "PelloraService.h"
#include "PermissionWatcher.h"
#include "TextCleaningService.h"
#include "TextInjectionService.h"
#include "TranscriptionService.h"

#include <QPointer>

AppDelegate::AppDelegate(std::shared_ptr<platform::PermissionProbe> probe, Hooks hooks)
    : m_appState(std::make_unique<AppState>(std::move(probe)))
    , m_hooks(std::move(hooks))
{
    // Every empty hook gets the application's default here, so later code calls the hooks without
    // checking them.
    if (!m_hooks.startCleanupModelLoad)
        m_hooks.startCleanupModelLoad = &TextCleaningService::startModelLoad;
    if (!m_hooks.startSpeechModelLoad)
        m_hooks.startSpeechModelLoad = &TranscriptionService::startModelLoad;
    if (!m_hooks.makePelloraService)
        m_hooks.makePelloraService = &AppDelegate::makeDefaultPelloraService;
}

AppDelegate::~AppDelegate()
{
    // The hotkey service keeps itself alive until it is stopped.
    if (hotkeyService)
        hotkeyService->stop();
}

std::shared_ptr<PelloraService> AppDelegate::makeDefaultPelloraService(AppState &state)
{
    auto created = PelloraService::create(state);
    // On failure the reason is logged and a null pointer returned; launch goes on, skips restoring
    // the key and hands a null account service to transcription.
    if (!created) {
        logLine(QStringLiteral("[AppDelegate] Pellora account service not available: ") + created.error());
        return nullptr;
    }
    return std::move(created).value();
}

void AppDelegate::applicationDidFinishLaunching()
{
    completeLaunch();
}

void AppDelegate::completeLaunch()
{
    registerLoginItem();
    // Refreshed before the watcher starts and before initializeServicesIfPermitted, so the
    // permission check below reads current values rather than the unknown defaults.
    m_appState->refreshPermissions();
    // Started at login the desktop may not be ready yet: say what is missing,
    // and notice when it comes.
    for (const QString &missing : m_appState->missingPrerequisites())
        logLine(QStringLiteral("[AppDelegate] not ready at launch: ") + missing);
    m_permissionWatcher = std::make_unique<PermissionWatcher>(
        *m_appState, m_hooks.permissionWatchInterval.value_or(PermissionWatcher::defaultInterval));
    // The key is restored before the pointer is stored and before the transcription service is
    // built, which receives this same service.
    auto service = m_hooks.makePelloraService(*m_appState);
    if (service)
        service->restoreSavedKey();
    pelloraService = std::move(service);
    initializeServicesIfPermitted();
}

void AppDelegate::initializeServicesIfPermitted()
{
    const PermissionState &permissions = m_appState->permissionState();
    // Unknown counts as not granted, so nothing is built until both are known to be granted.
    if (permissions.accessibility != PermissionStatus::granted || permissions.microphone != PermissionStatus::granted)
        return;

    if (!hotkeyService) {
        auto hotkey = std::make_shared<HotkeyService>(*m_appState);
        // The hotkey service keeps itself alive until stopped, so its callbacks check this guarded
        // pointer and do nothing once the delegate is gone.
        QPointer<AppDelegate> weakSelf(this);
        hotkey->onRecordingStarted = [weakSelf] {
            if (weakSelf && weakSelf->audioCaptureService)
                weakSelf->audioCaptureService->startCapture();
        };
        // Capture is stopped first, which moves the samples into AppState's audio buffer, and only
        // then is transcription told that processing has begun.
        hotkey->onProcessingStarted = [weakSelf] {
            if (!weakSelf)
                return;
            if (weakSelf->audioCaptureService)
                weakSelf->audioCaptureService->stopCapture();
            if (weakSelf->transcriptionService)
                weakSelf->transcriptionService->handleRecordingStateChange(RecordingState::processing);
        };
        hotkey->start();
        hotkeyService = std::move(hotkey);
    }
    if (!audioCaptureService)
        audioCaptureService = std::make_shared<AudioCaptureService>(*m_appState);
    if (!textInjectionService)
        textInjectionService = std::make_shared<TextInjectionService>(m_appState.get());
    if (!textCleaningService) {
        auto cleaning = std::make_shared<TextCleaningService>(*m_appState);
        // A load is started only when no cleaner is present; the hook takes a weak pointer, so the
        // load does not keep the service alive.
        if (!cleaning->cleaner)
            m_hooks.startCleanupModelLoad(cleaning);
        textCleaningService = std::move(cleaning);
    }
    // Built last because it is given the injection, cleaning and account services created or
    // restored above.
    if (!transcriptionService) {
        auto transcription = std::make_shared<TranscriptionService>(*m_appState, nullptr, textInjectionService,
                                                                    textCleaningService, pelloraService);
        if (!transcription->transcriber)
            m_hooks.startSpeechModelLoad(transcription);
        transcriptionService = std::move(transcription);
    }
}

void AppDelegate::tearDownServices()
{
    // Stopped first so no hotkey callback can start capture while the other services are being
    // dropped.
    if (hotkeyService)
        hotkeyService->stop();
    hotkeyService.reset();
    // Abort rather than stop, so no samples are delivered to AppState during teardown.
    if (audioCaptureService)
        audioCaptureService->abortCapture();
    audioCaptureService.reset();
    transcriptionService.reset();
    textInjectionService.reset();
    if (textCleaningService) {
        // The cleaner is cleared on the object itself, not just this pointer, so any other holder
        // of the shared service sees no ready cleaner.
        textCleaningService->modelIsReady = false;
        textCleaningService->cleaner.reset();
    }
    textCleaningService.reset();
}
