#pragma once

#include "AppState.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class Scheduler;

namespace platform {
class PermissionProbe;
}

// One reading of a step's permission.
struct PermissionReading {
    PermissionStatus status = PermissionStatus::unknown;
    // Accessibility only: another program holds the right Super key, which the
    // hotkey needs, so turning accessibility on in the settings cannot help.
    bool hotkeyHeldElsewhere = false;
    bool operator==(const PermissionReading &) const = default;
};

// What the onboarding steps ask of the system. The application uses
// OnboardingPlatform::system(); tests put fakes in any slot.
struct OnboardingPlatform {
    // The status checks of the polls.
    std::shared_ptr<platform::PermissionProbe> probe;
    // Runs one status check away from the main thread (the checks wait on the
    // bus and the X server, up to 2 s each); the future has its reading.
    std::function<QFuture<PermissionReading>(std::function<PermissionReading()>)> runCheck;
    // Asks for Accessibility: turns the desktop's accessibility bus on.
    std::function<void()> requestAccessibility;
    // Asks for the microphone; resolves to the answer.
    std::function<QCoro::Task<bool>()> requestMicrophone;
    // Opens the desktop's settings page for the permission; failures are logged.
    std::function<void(PermissionType)> openSystemSettings;
    // Starts a new instance of the application, detached; failures are dropped.
    std::function<void()> startNewInstance;
    // Ends this instance.
    std::function<void()> quit;
    // Timers of the polls and waits.
    std::shared_ptr<Scheduler> scheduler;
    // The running window manager's name ("Openbox", "KWin", "Mutter"...),
    // empty when there is none or it does not say.
    std::function<QString()> windowManagerName;

    // The real calls, the status checks answered by `probe`.
    static OnboardingPlatform system(std::shared_ptr<platform::PermissionProbe> probe);
};

// Starts `program` with `arguments` as a detached process (its own session, not
// a child of this one). False when it could not be started.
bool startDetachedInstance(const QString &program, const QStringList &arguments);

// This executable with the arguments it was started with, as the instance that
// takes over from this one.
bool startThisExecutableAgain();
