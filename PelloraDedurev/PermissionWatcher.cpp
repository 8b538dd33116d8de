/*
 * Keeps a timer running while either permission in AppState is not granted, and on each tick asks
 * the shared permission probe on a worker thread. The answer comes back on this object's thread
 * and is written into AppState only when it shows a missing permission now granted. AppState's
 * change signal drives followPermissions, which starts or stops the timer.
 */
#include "PermissionWatcher.h"

#include "AppState.h"
#include "Log.h"

#include <PermissionProbe.h>

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

PermissionWatcher::PermissionWatcher(AppState &appState, std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
{
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &PermissionWatcher::probeAgain);
    // Queued, so followPermissions reads the state only after the code that emitted the signal has
    // returned.
    connect(&m_appState, &AppState::permissionStateChanged, this, &PermissionWatcher::followPermissions,
            Qt::QueuedConnection);
    // Run once here so that a permission already missing at construction starts the timer without
    // waiting for a change signal.
    followPermissions();
}

PermissionWatcher::~PermissionWatcher() = default;

void PermissionWatcher::followPermissions()
{
    const PermissionState &now = m_appState.permissionState();
    const bool missing = now.accessibility != PermissionStatus::granted || now.microphone != PermissionStatus::granted;
    // An active timer is left running, because start would restart its period on every change.
    if (missing && !m_timer.isActive())
        m_timer.start();
    else if (!missing)
        m_timer.stop();
}

void PermissionWatcher::probeAgain()
{
    if (m_probing)
        return; // the last question is still out: a hung service costs one thread, never more
    m_probing = true;
    // The probe waits on the X server, the bus and the audio server (each
    // bounded): never on the main thread.
    std::shared_ptr<platform::PermissionProbe> probe = m_appState.sharedPermissionProbe();
    QFuture<platform::PermissionReport> report = QtConcurrent::run([probe] { return probe->report(); });
    // The continuation runs on this object's thread, and clearing m_probing there lets the next
    // tick ask again.
    report.then(this, [this](const platform::PermissionReport &result) {
        m_probing = false;
        probed(result);
    });
}

void PermissionWatcher::probed(const platform::PermissionReport &report)
{
    const PermissionState &now = m_appState.permissionState();
    // Only a change from not granted to granted counts: a report showing a permission gone writes
    // nothing.
    const bool accessibilityCame = now.accessibility != PermissionStatus::granted && report.accessibilityTrusted;
    const bool microphoneCame = now.microphone != PermissionStatus::granted
                                && microphoneStatusFromPlatform(report.microphoneStatus) == PermissionStatus::granted;
    if (!accessibilityCame && !microphoneCame)
        return;
    m_appState.applyPermissionReport(report);
    logLine(QStringLiteral("[PermissionWatcher] permissions refreshed \u2014 accessibility ")
            + toString(m_appState.permissionState().accessibility) + QStringLiteral(", microphone ")
            + toString(m_appState.permissionState().microphone));
}
