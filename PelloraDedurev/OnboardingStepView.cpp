#include "OnboardingStepView.h"

#include "PermissionProbe.h"
#include "Scheduler.h"

#include <QCoreApplication>

QString toString(StepState state)
{
    switch (state) {
    case StepState::waiting: return QStringLiteral("waiting");
    case StepState::polling: return QStringLiteral("polling");
    case StepState::granted: return QStringLiteral("granted");
    case StepState::denied: return QStringLiteral("denied");
    }
    return {};
}

// One run of the poll. `ended` is set when it is cancelled or sees the grant;
// `sleep` is the wait before the next pass.
struct OnboardingStepView::PollTask {
    bool ended = false;
    std::shared_ptr<ScheduledJob> sleep;
};

std::shared_ptr<OnboardingStepView> OnboardingStepView::create(PermissionType type, std::function<void()> onGranted,
                                                               OnboardingPlatform platform)
{
    return std::shared_ptr<OnboardingStepView>(new OnboardingStepView(type, std::move(onGranted), std::move(platform)));
}

OnboardingStepView::OnboardingStepView(PermissionType type, std::function<void()> onGranted, OnboardingPlatform platform)
    : m_permissionType(type)
    , m_onGranted(std::move(onGranted))
    , m_platform(std::move(platform))
{
}

OnboardingStepView::~OnboardingStepView()
{
    cancelPolling();
}

QString OnboardingStepView::iconName() const
{
    if (m_stepState == StepState::granted)
        return QStringLiteral("checkmark.circle.fill");
    return m_permissionType == PermissionType::accessibility ? QStringLiteral("hand.raised.fill")
                                                            : QStringLiteral("mic.fill");
}

QString OnboardingStepView::title() const
{
    return m_permissionType == PermissionType::accessibility ? QStringLiteral("Accessibility")
                                                            : QStringLiteral("Microphone");
}

QString OnboardingStepView::description() const
{
    return m_permissionType == PermissionType::accessibility
        ? QStringLiteral("Pellora Zaveviv needs Accessibility access to type text at your cursor position in any app.")
        : QStringLiteral("Pellora Zaveviv needs microphone access to hear and transcribe your voice.");
}

QString OnboardingStepView::instruction() const
{
    return m_permissionType == PermissionType::accessibility
        ? QStringLiteral("After enabling in System Settings, click Restart below.")
        : QStringLiteral("Toggle the permission in System Settings, then return here.");
}

bool OnboardingStepView::isPolling() const
{
    return m_pollingTask && !m_pollingTask->ended;
}

void OnboardingStepView::setStepState(StepState state)
{
    if (m_stepState == state)
        return;
    m_stepState = state;
    emit stepStateChanged();
}

void OnboardingStepView::requestPermission()
{
    // The button is offered once: no way leads back to waiting.
    if (m_stepState != StepState::waiting)
        return;
    if (m_permissionType == PermissionType::microphone) {
        setStepState(StepState::polling);
        awaitMicrophoneAnswer(shared_from_this());
        return;
    }
    if (m_platform.requestAccessibility)
        m_platform.requestAccessibility();
    setStepState(StepState::polling);
    startPolling();
}

QCoro::Task<void> OnboardingStepView::awaitMicrophoneAnswer(std::shared_ptr<OnboardingStepView> self)
{
    // Holding `self`: the answer is handled even when the step has left the screen.
    QCoro::Task<bool> request = self->m_platform.requestMicrophone();
    const bool granted = co_await request;
    // Granted meanwhile (the owner saw it in AppState): a late answer changes nothing.
    if (self->m_stepState == StepState::granted)
        co_return;
    if (granted) {
        self->markGranted();
    } else {
        self->setStepState(StepState::denied);
        self->startPolling();
    }
}

void OnboardingStepView::startPolling()
{
    cancelPolling();
    // A step that has left the screen is not watched any more: a refused
    // microphone answer arriving after that must not start a poll nobody stops.
    if (!m_onScreen)
        return;
    auto task = std::make_shared<PollTask>();
    m_pollingTask = task;
    // The task starts on the next turn of the main thread, its first pass at once.
    schedulePass(task, std::chrono::milliseconds(0));
}

void OnboardingStepView::schedulePass(const std::shared_ptr<PollTask> &task, std::chrono::milliseconds delay)
{
    std::weak_ptr<OnboardingStepView> weak = weak_from_this();
    task->sleep = m_platform.scheduler->schedule(delay, [weak, task] {
        if (auto self = weak.lock())
            self->pollPass(task);
    });
}

void OnboardingStepView::pollPass(const std::shared_ptr<PollTask> &task)
{
    if (task->ended)
        return;
    task->sleep.reset();
    // The check waits on the bus and the X server; the main thread goes on
    // meanwhile and takes the reading back. The next pass is scheduled only
    // then, so one check at most is out per step.
    QFuture<PermissionReading> reading = checkStatus();
    std::weak_ptr<OnboardingStepView> weak = weak_from_this();
    reading.then(QCoreApplication::instance(), [weak, task](const PermissionReading &result) {
        if (auto self = weak.lock())
            self->applyReading(task, result);
    });
}

void OnboardingStepView::applyReading(const std::shared_ptr<PollTask> &task, const PermissionReading &reading)
{
    // Cancelled while the check was out: no further change.
    if (task->ended)
        return;
    if (m_hotkeyHeldElsewhere != reading.hotkeyHeldElsewhere) {
        m_hotkeyHeldElsewhere = reading.hotkeyHeldElsewhere;
        emit hotkeyHeldElsewhereChanged();
    }
    switch (reading.status) {
    case PermissionStatus::granted:
        markGranted();
        task->ended = true;
        return;
    case PermissionStatus::denied:
        if (m_stepState == StepState::polling)
            setStepState(StepState::denied);
        break;
    case PermissionStatus::unknown:
        break;
    }
    schedulePass(task, pollInterval);
}

void OnboardingStepView::cancelPolling()
{
    if (!m_pollingTask)
        return;
    m_pollingTask->ended = true;
    if (m_pollingTask->sleep) {
        m_pollingTask->sleep->cancel();
        m_pollingTask->sleep.reset();
    }
}

PermissionReading OnboardingStepView::readPermission(platform::PermissionProbe &probe, PermissionType type)
{
    if (type == PermissionType::microphone)
        return {microphoneStatusFromPlatform(probe.microphoneAuthorizationStatus()), false};
    const platform::AccessibilityAnswer answer = probe.accessibility();
    return {answer.trusted ? PermissionStatus::granted : PermissionStatus::denied,
            !answer.trusted && answer.hotkeyHeldElsewhere};
}

QFuture<PermissionReading> OnboardingStepView::checkStatus() const
{
    // The probe and the type, not the step: the step may go while the check runs.
    std::shared_ptr<platform::PermissionProbe> probe = m_platform.probe;
    const PermissionType type = m_permissionType;
    return m_platform.runCheck([probe, type] { return readPermission(*probe, type); });
}

void OnboardingStepView::markGranted()
{
    // At most once per step: onGranted must never run twice.
    if (m_stepState == StepState::granted)
        return;
    setStepState(StepState::granted);
    if (!m_showCheckmark) {
        m_showCheckmark = true;
        emit showCheckmarkChanged();
    }
    cancelPolling();
    // Nothing cancels this wait; it holds the step until it has run.
    m_platform.scheduler->schedule(grantedDelay, [self = shared_from_this()] {
        if (self->m_onGranted)
            self->m_onGranted();
    });
}

void OnboardingStepView::openSystemSettings()
{
    if (m_platform.openSystemSettings)
        m_platform.openSystemSettings(m_permissionType);
}

void OnboardingStepView::restartApp()
{
    if (m_platform.startNewInstance)
        m_platform.startNewInstance();
    // Whether or not the new instance started.
    auto quit = m_platform.quit;
    m_platform.scheduler->schedule(quitDelay, [quit] {
        if (quit)
            quit();
    });
}

void OnboardingStepView::disappear()
{
    m_onScreen = false;
    cancelPolling();
}
