/*
 * Gives each scheduled job its own precise single-shot timer parented to the scheduler. Destroying
 * the scheduler destroys the waiting timers, so their jobs never run. The returned handle holds
 * only a guarded pointer to the timer. Cancelling stops and deletes the timer, and does nothing
 * once the timer has fired and been deleted.
 */
#include "Scheduler.h"

#include <QPointer>
#include <QTimer>

#include <utility>

namespace {

class TimerJob final : public ScheduledJob {
public:
    explicit TimerJob(QTimer *timer)
        : m_timer(timer)
    {
    }
    void cancel() override
    {
        if (!m_timer)
            return;
        m_timer->stop();
        m_timer->deleteLater();
    }

private:
    QPointer<QTimer> m_timer;
};

} // namespace

MainThreadScheduler::MainThreadScheduler(QObject *parent)
    : QObject(parent)
{
}

std::shared_ptr<ScheduledJob> MainThreadScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> job)
{
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Shared between the timer's lambda and nothing else, so emptying it releases the job's
    // captures.
    auto pending = std::make_shared<std::function<void()>>(std::move(job));
    connect(timer, &QTimer::timeout, this, [timer, pending] {
        // Deleted later, not now, because the timer is still emitting this timeout.
        timer->deleteLater();
        // Moved out: whatever the job holds is let go as soon as it has run.
        const std::function<void()> run = std::exchange(*pending, nullptr);
        if (run)
            run();
    });
    // A zero delay still fires from the event loop, never inside schedule.
    timer->start(delay);
    return std::make_shared<TimerJob>(timer);
}
