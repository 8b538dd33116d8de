#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace testsupport {

// A PulseAudio server of the test's own, reached through PULSE_SERVER while
// it lives. With `withSink` it has a null sink whose monitor is the default
// source, kept busy by a silent low-latency stream; without, no source at all.
// It listens on `socket` when given (so clients can be pointed at it before it
// runs), else in a folder of its own.
class PrivatePulseServer {
public:
    explicit PrivatePulseServer(bool withSink, const QString &socket = {});
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer &) = delete;
    PrivatePulseServer &operator=(const PrivatePulseServer &) = delete;

    bool ready() const { return m_ready; }

    // The server stops answering without going away, as when it hangs.
    void freeze();
    // The server goes away at once, as when it crashes.
    void kill();

private:
    QTemporaryDir m_dir;
    QByteArray m_oldServer;
    QString m_address;
    QProcess m_server;
    QProcess m_keepAlive;
    bool m_ready = false;
};

} // namespace testsupport
