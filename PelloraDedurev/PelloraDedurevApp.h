#pragma once

#include "AppState.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class AppDelegate;
class ModelContainer;

// The application object: owns the delegate, the window-opening action and the
// history store, and reacts to permission changes through its change handlers.
// Main thread only.
class PelloraDedurevApp : public QObject {
    Q_OBJECT

public:
    using OpenWindow = std::function<void(const QString &windowId)>;

    // Opens the store at `storePath` (the default location when empty).
    PelloraDedurevApp(std::unique_ptr<AppDelegate> delegate, OpenWindow openWindow, const QString &storePath = {});
    ~PelloraDedurevApp() override;

    // The store at `path`, or an in-memory store when that cannot be opened.
    // Absent only when not even memory can hold one.
    static std::shared_ptr<ModelContainer> makeModelContainer(const QString &path);

    AppDelegate &appDelegate() const { return *m_appDelegate; }
    const std::shared_ptr<ModelContainer> &modelContainer() const { return m_modelContainer; }

    // Attaches the change handlers, as the menu-bar content does when it is
    // built. The values current at this moment are the ones shown first, for
    // which no handler runs.
    void attachChangeHandlers();

    // Who reports the menu-bar content's first appearance.
    enum class FirstAppearance {
        afterLaunch, // queued right after the launch sequence (no menu bar built)
        byMenuBar,   // the menu-bar extra calls handleMenuContentAppear itself
    };

    // Start-up: handlers attached, the delegate's launch sequence, then (with
    // afterLaunch) the first appearance of the menu-bar content.
    void launch(FirstAppearance firstAppearance = FirstAppearance::afterLaunch);

    // The menu-bar content came on screen.
    void handleMenuContentAppear();

    // The application was started again while running: shows the onboarding
    // window when a permission is missing, else does nothing.
    void handleAnotherStart();

    // The menu's two retry actions.
    void onRetryModelDownload();
    void onRetryCleanupModelDownload();

private:
    void handleAllPermissionsGrantedChange(bool allGranted);
    void handleAccessibilityChange(PermissionStatus status);
    void handleMicrophoneChange(PermissionStatus status);
    void logRecordingStateChange(RecordingState state);
    void handOverContainer();

    std::unique_ptr<AppDelegate> m_appDelegate;
    OpenWindow m_openWindow;
    std::shared_ptr<ModelContainer> m_modelContainer;

    // The last value each handler has seen; a write that leaves it equal runs nothing.
    bool m_handlersAttached = false;
    bool m_lastAllGranted = false;
    PermissionStatus m_lastAccessibility = PermissionStatus::unknown;
    PermissionStatus m_lastMicrophone = PermissionStatus::unknown;
    RecordingState m_lastRecordingState = RecordingState::idle;
};
