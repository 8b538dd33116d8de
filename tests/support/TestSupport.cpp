/*
 * Helpers shared by the tests: polling waits that keep the Qt event loop turning, reading a child
 * process's output line by line, switching the session's accessibility flags over D-Bus, and two
 * scope guards. IsolatedHome points the XDG config and data variables and QSettings at a temporary
 * directory and puts the old values back when it is destroyed. StdoutCapture redirects file
 * descriptor 1 into a pipe, collects what arrives there, and replays it to the real stdout when it
 * is destroyed. Both guards change state of the whole process, so nested ones restore correctly
 * only when destroyed in reverse order.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // On timeout the predicate is asked once more, so a condition that became true during the
        // last sleep still counts.
        if (timer.elapsed() > timeout.count())
            return done();
        // Each turn handles pending events for at most 10 ms, then sleeps 1 ms so a condition that
        // needs no events does not keep a core busy.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

std::optional<QByteArray> nextLine(QProcess &process, QByteArray &buffer, const QByteArray &prefix,
                                   std::chrono::milliseconds timeout)
{
    std::optional<QByteArray> found;
    waitUntil(
        [&] {
            // Lines are split from everything read so far. A trailing piece with no newline stays
            // in buffer for the next poll, and lines without the prefix are dropped.
            buffer += process.readAllStandardOutput();
            qsizetype end;
            while ((end = buffer.indexOf('\n')) >= 0) {
                QByteArray line = buffer.left(end);
                buffer.remove(0, end + 1);
                if (line.startsWith(prefix)) {
                    found = line.mid(prefix.size());
                    return true;
                }
            }
            // Stops once the process has exited and nothing is left to read, so found stays empty
            // instead of waiting out the whole timeout.
            return process.state() == QProcess::NotRunning && process.bytesAvailable() == 0;
        },
        timeout);
    return found;
}

void spin(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

static bool setAccessibilityStatus(const QString &property, bool enabled)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Set"));
    call << QStringLiteral("org.a11y.Status") << property << QVariant::fromValue(QDBusVariant(enabled));
    // Blocks up to 5000 ms for the answer; an error reply or a timeout gives a message that is not
    // a reply, and so false.
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

bool setAccessibilityBus(bool enabled)
{
    return setAccessibilityStatus(QStringLiteral("IsEnabled"), enabled);
}

bool setScreenReaderRunning(bool running)
{
    return setAccessibilityStatus(QStringLiteral("ScreenReaderEnabled"), running);
}

bool inDesktopSession()
{
    return qEnvironmentVariableIsSet("PELLORA_DESKTOP_SESSION");
}

IsolatedHome::IsolatedHome()
    : m_oldConfig(qgetenv("XDG_CONFIG_HOME"))
    , m_oldData(qgetenv("XDG_DATA_HOME"))
{
    // The initializer list has already saved the old values; qgetenv gives a null array for an
    // unset variable, which the destructor tells apart from an empty one.
    qputenv("XDG_CONFIG_HOME", configHome().toUtf8());
    qputenv("XDG_DATA_HOME", dataHome().toUtf8());
    // QSettings caches the config location: point it at the new home.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configHome());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, configHome());
}

IsolatedHome::~IsolatedHome()
{
    auto restore = [](const char *name, const QByteArray &value) {
        // A variable that was unset before is unset again rather than left as an empty string.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("XDG_CONFIG_HOME", m_oldConfig);
    restore("XDG_DATA_HOME", m_oldData);
    // With no earlier XDG_CONFIG_HOME, QSettings goes back to .config under the home directory.
    const QString config = m_oldConfig.isEmpty() ? QDir::homePath() + QStringLiteral("/.config")
                                                 : QString::fromUtf8(m_oldConfig);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
}

QString IsolatedHome::configHome() const
{
    return m_dir.path() + QStringLiteral("/config");
}

QString IsolatedHome::dataHome() const
{
    return m_dir.path() + QStringLiteral("/data");
}

StdoutCapture::StdoutCapture()
{
    // Flushing first sends text still buffered by stdio to the real stdout rather than into the
    // capture.
    std::fflush(stdout);
    if (pipe(m_pipe) != 0)
        return;
    // The read end is non-blocking so drain() returns when the pipe is empty instead of waiting
    // for more output.
    fcntl(m_pipe[0], F_SETFL, O_NONBLOCK);
    // A big pipe keeps a chatty test from blocking on its own output.
    fcntl(m_pipe[1], F_SETPIPE_SZ, 1 << 20);
    // The real stdout is kept in m_savedFd; it stays -1 when pipe() failed, which makes the
    // destructor skip all restoring.
    m_savedFd = dup(STDOUT_FILENO);
    dup2(m_pipe[1], STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    if (m_savedFd < 0)
        return;
    // Flushing and draining before fd 1 is restored puts the last writes into m_buffer and so into
    // the replay.
    std::fflush(stdout);
    drain();
    dup2(m_savedFd, STDOUT_FILENO);
    close(m_savedFd);
    close(m_pipe[0]);
    close(m_pipe[1]);
    // Show what was captured, so a failing test's log is still readable.
    std::fwrite(m_buffer.constData(), 1, size_t(m_buffer.size()), stdout);
    std::fflush(stdout);
}

void StdoutCapture::drain()
{
    char chunk[4096];
    for (;;) {
        // Reads until the pipe is empty (read fails with EAGAIN) or closed, appending each chunk
        // of up to 4096 bytes.
        const ssize_t n = read(m_pipe[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        m_buffer.append(chunk, n);
    }
}

QString StdoutCapture::text()
{
    // Flushing stdio first makes text that was printed but not yet flushed part of the result.
    std::fflush(stdout);
    drain();
    return QString::fromUtf8(m_buffer);
}

} // namespace testsupport
