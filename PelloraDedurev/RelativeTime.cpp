/*
 * Formats the gap between two times as English text in the largest whole unit. It also keeps a
 * clock whose now property follows a time source. The clock's timer calls tick, which emits
 * nowChanged only when the source's value differs from the last one read. setRunning ticks once
 * before starting the timer, so bound texts are current at once.
 */
#include "RelativeTime.h"

namespace {
QString unitText(qint64 count, const char *singular, const char *plural)
{
    // The singular is used only for a count of exactly 1: "1 hour" but "2 hours".
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(count == 1 ? singular : plural);
}
} // namespace

QString RelativeTime::text(const QDateTime &then, const QDateTime &now)
{
    if (!then.isValid() || !now.isValid())
        return {};
    // secsTo is negative when then lies after now. The sign chooses "in ..." over "... ago", and
    // the magnitude chooses the unit.
    const qint64 signedSeconds = then.secsTo(now);
    const bool future = signedSeconds < 0;
    const qint64 seconds = future ? -signedSeconds : signedSeconds;
    if (seconds < 5)
        return QStringLiteral("just now");

    constexpr qint64 minute = 60, hour = 60 * minute, day = 24 * hour, week = 7 * day, month = 30 * day,
                     year = 365 * day;
    QString amount;
    // Example: 7,500 s is at least an hour and under a day, so 7500 / 3600 gives "2 hours",
    // rounded down. Likewise 20 days (1,728,000 s) falls between a week and a month and gives
    // 1,728,000 / 604,800 = "2 weeks".
    if (seconds < minute)
        amount = unitText(seconds, "second", "seconds");
    else if (seconds < hour)
        amount = unitText(seconds / minute, "minute", "minutes");
    else if (seconds < day)
        amount = unitText(seconds / hour, "hour", "hours");
    else if (seconds < week)
        amount = unitText(seconds / day, "day", "days");
    else if (seconds < month)
        amount = unitText(seconds / week, "week", "weeks");
    else if (seconds < year)
        amount = unitText(seconds / month, "month", "months");
    else
        amount = unitText(seconds / year, "year", "years");
    return future ? QStringLiteral("in ") + amount : amount + QStringLiteral(" ago");
}

QStringList RelativeTime::longestTexts()
{
    // One below the next unit: 59 s, 59 min, 23 h, 6 days, 29 days (4 weeks),
    // 364 days (12 months of 30 days), 99 years.
    constexpr qint64 day = 24 * 3600;
    // A now 36,600 days after the epoch leaves room to subtract the largest offset (36,136 days)
    // and stay after the epoch.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(100LL * 366 * day, Qt::UTC);
    QStringList texts;
    for (const qint64 seconds : {qint64(59), 59 * 60LL, 23 * 3600LL, 6 * day, 29 * day, 364 * day, 99 * 365 * day + day})
        texts << text(now.addSecs(-seconds), now);
    return texts;
}

// m_source is declared before m_now, so it is set (falling back to the system clock when empty)
// before m_now reads it. This makes now() valid before any tick.
RelativeTimeClock::RelativeTimeClock(TimeSource source, QObject *parent)
    : QObject(parent)
    , m_source(source ? std::move(source) : TimeSource([] { return QDateTime::currentDateTime(); }))
    , m_now(m_source())
{
    m_timer.setInterval(std::chrono::seconds(1));
    connect(&m_timer, &QTimer::timeout, this, &RelativeTimeClock::tick);
}

void RelativeTimeClock::setRunning(bool running)
{
    if (running == isRunning())
        return;
    if (running) {
        // Ticks before starting so a view sees a fresh time at once rather than one interval
        // later.
        tick();
        m_timer.start();
    } else {
        m_timer.stop();
    }
    emit runningChanged();
}

void RelativeTimeClock::tick()
{
    const QDateTime now = m_source();
    // An unchanged time emits nothing, so bindings are not re-evaluated. A test source that keeps
    // returning one value gives silent ticks.
    if (now == m_now)
        return;
    m_now = now;
    emit nowChanged();
}
