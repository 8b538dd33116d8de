#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

// "3 minutes ago": the time elapsed from `then` to `now` in the largest whole
// unit (seconds, minutes, hours, days, weeks, months of 30 days, years of 365
// days), rounded down. Under 5 seconds reads "just now"; a `then` after `now`
// (a clock set back) reads "in 3 minutes". The menu and the history window
// both use it.
namespace RelativeTime {
QString text(const QDateTime &then, const QDateTime &now);
// The longest text of each unit ("59 seconds ago", "12 months ago", ...;
// years up to two digits): whatever a shown time reads now, as the clock
// moves on it reads no wider than these and itself.
QStringList longestTexts();
}

// A clock the views bind to so relative times stay current while shown: `now`
// moves on every tick (once a second while running). QML:
//
//   text: clock.relative(entry.timestamp, clock.now)
//
// (passing clock.now makes the binding follow the ticks). C++ views connect to
// nowChanged and rebuild their texts. Tests give their own time source and
// call tick().
class RelativeTimeClock : public QObject {
    Q_OBJECT
    Q_PROPERTY(QDateTime now READ now NOTIFY nowChanged)
    Q_PROPERTY(bool running READ isRunning WRITE setRunning NOTIFY runningChanged)

public:
    using TimeSource = std::function<QDateTime()>;

    // `source` tells the time (the system clock when empty). Not running at first.
    explicit RelativeTimeClock(TimeSource source = {}, QObject *parent = nullptr);

    QDateTime now() const { return m_now; }
    bool isRunning() const { return m_timer.isActive(); }
    // Starting reads the time at once, then once every interval.
    void setRunning(bool running);
    void setInterval(std::chrono::milliseconds interval) { m_timer.setInterval(interval); }

    Q_INVOKABLE QString relative(const QDateTime &then, const QDateTime &now) const
    {
        return RelativeTime::text(then, now);
    }

public slots:
    // Reads the time source; nowChanged when it moved.
    void tick();

signals:
    void nowChanged();
    void runningChanged();

private:
    TimeSource m_source;
    QDateTime m_now;
    QTimer m_timer;
};
