#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

// One job waiting to run on the main thread. Cancelling it before it runs means
// it never runs; dropping the handle does not cancel it.
class ScheduledJob {
public:
    virtual ~ScheduledJob() = default;
    virtual void cancel() = 0;
};

// Runs jobs on the main thread after a delay. The onboarding steps take their
// polls and waits from one, so tests can drive them with a clock of their own.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Runs `job` once on the main thread, `delay` from now (0: on a later turn
    // of the event loop, never inside this call).
    virtual std::shared_ptr<ScheduledJob> schedule(std::chrono::milliseconds delay, std::function<void()> job) = 0;
};

// The real one: a precise single-shot timer per job on the main thread.
// Jobs still waiting when it is destroyed never run.
class MainThreadScheduler final : public QObject, public Scheduler {
    Q_OBJECT

public:
    explicit MainThreadScheduler(QObject *parent = nullptr);
    std::shared_ptr<ScheduledJob> schedule(std::chrono::milliseconds delay, std::function<void()> job) override;
};
