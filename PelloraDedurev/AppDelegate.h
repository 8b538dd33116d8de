#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AppState;
class AudioCaptureService;
class HotkeyService;
class PelloraService;
class PermissionWatcher;
class TextCleaningService;
class TextInjectionService;
class TranscriptionService;

namespace platform {
class PermissionProbe;
}

// Owns the one AppState and every service; runs the launch sequence and sets
// the dictation services up (both permissions granted) or tears them down
// (accessibility lost). Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // Seams for tests: how the two model loads are started and how the account
    // service is made. The defaults are the application's own.
    struct Hooks {
        std::function<void(std::weak_ptr<TextCleaningService>)> startCleanupModelLoad;
        std::function<void(std::weak_ptr<TranscriptionService>)> startSpeechModelLoad;
        std::function<std::shared_ptr<PelloraService>(AppState &)> makePelloraService;
        // How often a missing permission is asked about again (absent: the default).
        std::optional<std::chrono::milliseconds> permissionWatchInterval;
    };

    explicit AppDelegate(std::shared_ptr<platform::PermissionProbe> probe = nullptr, Hooks hooks = {});
    ~AppDelegate() override;

    // Called once when the application has finished launching.
    void applicationDidFinishLaunching();
    void completeLaunch();
    void initializeServicesIfPermitted();
    void tearDownServices();

    AppState &appState() const { return *m_appState; }

    std::shared_ptr<HotkeyService> hotkeyService;
    std::shared_ptr<AudioCaptureService> audioCaptureService;
    std::shared_ptr<TranscriptionService> transcriptionService;
    std::shared_ptr<TextInjectionService> textInjectionService;
    std::shared_ptr<TextCleaningService> textCleaningService;
    std::shared_ptr<PelloraService> pelloraService;

    // The account service at the configured base URL; absent (with one log line)
    // when the setting is not a usable URL.
    static std::shared_ptr<PelloraService> makeDefaultPelloraService(AppState &state);

private:
    std::unique_ptr<AppState> m_appState;
    Hooks m_hooks;
    std::unique_ptr<PermissionWatcher> m_permissionWatcher;
};
