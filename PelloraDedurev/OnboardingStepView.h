#pragma once

#include "AppState.h"
#include "OnboardingPlatform.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class ScheduledJob;

namespace platform {
class PermissionProbe;
}

enum class StepState { waiting, polling, granted, denied };
QString toString(StepState state);

// One step of the onboarding window: explains one permission, asks for it, polls
// the system until it is granted and then tells its owner through `onGranted`,
// 0.5 s after showing the green checkmark. Main thread only.
//
// Steps live in shared pointers: a pending microphone answer and a pending
// `onGranted` keep their step alive, so both still arrive after the step has
// left the screen (the window moved on or closed).
class OnboardingStepView : public QObject, public std::enable_shared_from_this<OnboardingStepView> {
    Q_OBJECT
    Q_PROPERTY(QString stepState READ stepStateName NOTIFY stepStateChanged)
    Q_PROPERTY(bool showCheckmark READ showCheckmark NOTIFY showCheckmarkChanged)
    Q_PROPERTY(QString iconName READ iconName NOTIFY stepStateChanged)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString description READ description CONSTANT)
    Q_PROPERTY(QString instruction READ instruction CONSTANT)
    Q_PROPERTY(bool offersRestart READ offersRestart CONSTANT)
    Q_PROPERTY(QString grantButtonText READ grantButtonText CONSTANT)
    Q_PROPERTY(QString waitingText READ waitingText CONSTANT)
    Q_PROPERTY(QString grantedText READ grantedText CONSTANT)
    Q_PROPERTY(QString deniedText READ deniedText CONSTANT)
    Q_PROPERTY(QString openSettingsText READ openSettingsText CONSTANT)
    Q_PROPERTY(QString restartText READ restartText CONSTANT)
    Q_PROPERTY(bool hotkeyHeldElsewhere READ hotkeyHeldElsewhere NOTIFY hotkeyHeldElsewhereChanged)
    Q_PROPERTY(QString hotkeyHeldElsewhereText READ hotkeyHeldElsewhereText CONSTANT)

public:
    static constexpr std::chrono::milliseconds pollInterval{1500};
    static constexpr std::chrono::milliseconds grantedDelay{500};
    static constexpr std::chrono::milliseconds quitDelay{500};

    static std::shared_ptr<OnboardingStepView> create(PermissionType type, std::function<void()> onGranted,
                                                      OnboardingPlatform platform);
    ~OnboardingStepView() override;

    PermissionType permissionType() const { return m_permissionType; }
    StepState stepState() const { return m_stepState; }
    QString stepStateName() const { return toString(m_stepState); }
    bool showCheckmark() const { return m_showCheckmark; }
    // A poll task is running (started and neither cancelled nor ended).
    bool isPolling() const;

    // What the step shows.
    QString iconName() const;
    QString title() const;
    QString description() const;
    QString instruction() const;
    bool offersRestart() const { return m_permissionType == PermissionType::accessibility; }
    static QString grantButtonText() { return QStringLiteral("Grant Permission"); }
    static QString waitingText() { return QStringLiteral("Waiting for permission..."); }
    static QString grantedText() { return QStringLiteral("Permission granted"); }
    static QString deniedText() { return QStringLiteral("Permission not granted"); }
    static QString openSettingsText() { return QStringLiteral("Open System Settings"); }
    static QString restartText() { return QStringLiteral("Restart Pellora Zaveviv"); }
    // The last reading found the right Super key held by another program: the
    // refused Accessibility is not a setting, and the denied area says so.
    bool hotkeyHeldElsewhere() const { return m_hotkeyHeldElsewhere; }
    static QString hotkeyHeldElsewhereText() { return QStringLiteral("Another program is using the right Super key."); }

    // "Grant Permission": asks the system and moves to polling. Offered once.
    Q_INVOKABLE void requestPermission();
    // (Re)starts the poll: a check at once, then one every 1.5 s until granted.
    // Each check runs off the main thread; its reading is applied on it.
    void startPolling();
    // Reads the system's current status of this step's permission, away from
    // the main thread.
    QFuture<PermissionReading> checkStatus() const;
    // The reading itself; any thread.
    static PermissionReading readPermission(platform::PermissionProbe &probe, PermissionType type);
    // The green checkmark now, `onGranted` 0.5 s later.
    void markGranted();
    // "Open System Settings": the desktop's page for this permission.
    Q_INVOKABLE void openSystemSettings();
    // "Restart Pellora Zaveviv": a new instance now, this one quits 0.5 s later.
    Q_INVOKABLE void restartApp();
    // The step left the screen: the poll stops.
    void disappear();

signals:
    void stepStateChanged();
    void showCheckmarkChanged();
    void hotkeyHeldElsewhereChanged();

private:
    struct PollTask;

    OnboardingStepView(PermissionType type, std::function<void()> onGranted, OnboardingPlatform platform);
    void setStepState(StepState state);
    void pollPass(const std::shared_ptr<PollTask> &task);
    void applyReading(const std::shared_ptr<PollTask> &task, const PermissionReading &reading);
    void schedulePass(const std::shared_ptr<PollTask> &task, std::chrono::milliseconds delay);
    void cancelPolling();
    static QCoro::Task<void> awaitMicrophoneAnswer(std::shared_ptr<OnboardingStepView> self);

    const PermissionType m_permissionType;
    const std::function<void()> m_onGranted;
    OnboardingPlatform m_platform;
    StepState m_stepState = StepState::waiting;
    std::shared_ptr<PollTask> m_pollingTask;
    bool m_showCheckmark = false;
    bool m_onScreen = true;
    bool m_hotkeyHeldElsewhere = false;
};
