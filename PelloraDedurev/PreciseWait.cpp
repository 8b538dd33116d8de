/*
 * A one-shot precise timer, started on construction, that wake can cut short by restarting it at
 * zero; finished awaits the timeout and reports whether wake ended it.
 */
#include "PreciseWait.h"

#include <QCoro/QCoroTimer>

PreciseWait::PreciseWait(std::chrono::milliseconds limit)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(true);
    m_timer.start(limit);
}

void PreciseWait::wake()
{
    // Once woken or already fired, wake does nothing, so finished's answer cannot change
    // afterwards.
    if (m_woken || !m_timer.isActive())
        return;
    m_woken = true;
    m_timer.start(0);
}

QCoro::Task<bool> PreciseWait::finished()
{
    if (m_timer.isActive()) {
        QCoro::Task<void> waiting = qCoro(m_timer).waitForTimeout();
        co_await waiting;
    }
    const bool woken = m_woken;
    co_return woken;
}

QCoro::Task<void> PreciseWait::sleep(std::chrono::milliseconds duration)
{
    PreciseWait wait(duration);
    QCoro::Task<bool> waiting = wait.finished();
    co_await waiting;
}
