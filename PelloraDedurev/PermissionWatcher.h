#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>

class AppState;

namespace platform {
struct PermissionReport;
}

// Notices permissions that come by themselves. Started at login, the tool often
// runs before the desktop is ready: the accessibility bus is enabled and the
// audio server started a few seconds later, and another program may let go of
// the right Super key at any time. While a permission is not granted the
// watcher asks the permission probe again every `interval`, off the main thread
// and one question at a time. When a permission that was missing is there, it
// writes both permissions into AppState as AppState::refreshPermissions does,
// and the application's change handlers set the services up.
//
// It only ever reacts to a permission that arrived: a permission that goes
// away is reported by whoever finds it gone (the hotkey service, a refresh).
// Main thread.
class PermissionWatcher : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds defaultInterval{3};

    explicit PermissionWatcher(AppState &appState, std::chrono::milliseconds interval = defaultInterval,
                               QObject *parent = nullptr);
    ~PermissionWatcher() override;

    // True while a permission is missing and the probe is asked again.
    bool isWatching() const { return m_timer.isActive() || m_probing; }

private:
    void followPermissions();
    void probeAgain();
    void probed(const platform::PermissionReport &report);

    AppState &m_appState;
    QTimer m_timer;
    bool m_probing = false;
};
