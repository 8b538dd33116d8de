#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace testsupport {

// Runs the Qt event loop until `done` returns true or `timeout` passes.
// Returns the final value of `done`.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Runs the Qt event loop for `duration`.
void spin(std::chrono::milliseconds duration);

// Reads `process`'s standard output (through `buffer`, which keeps what
// follows the line found) while the event loop runs, until a line that starts
// with `prefix`; returns the rest of that line. Absent when none came within
// `timeout` or the process ended first.
std::optional<QByteArray> nextLine(QProcess &process, QByteArray &buffer, const QByteArray &prefix,
                                   std::chrono::milliseconds timeout);

// True inside the desktop session that make test starts (X display, session
// bus, accessibility, keyring and audio server).
bool inDesktopSession();

// Turns the session's accessibility bus (org.a11y.Status IsEnabled) on or off,
// as the desktop's own switch does. True when the bus took it.
bool setAccessibilityBus(bool enabled);
// Says whether a screen reader runs (org.a11y.Status ScreenReaderEnabled), as
// a screen reader does when it starts. Toolkits expose their windows over
// AT-SPI when either switch is on; the bus turns IsEnabled on with it.
bool setScreenReaderRunning(bool running);

// A fresh, empty user config and data home for the test's lifetime, so
// QSettings and QStandardPaths never touch the developer's own files.
class IsolatedHome {
public:
    IsolatedHome();
    ~IsolatedHome();
    QString configHome() const;
    QString dataHome() const;

private:
    QTemporaryDir m_dir;
    QByteArray m_oldConfig;
    QByteArray m_oldData;
};

// Everything written to stdout while it lives; tests compare log lines with it.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    // The captured text so far (reading does not stop the capture).
    QString text();

private:
    int m_savedFd = -1;
    int m_pipe[2] = {-1, -1};
    QByteArray m_buffer;
    void drain();
};

} // namespace testsupport
