#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QLocalServer;

// One running instance per user: a lock file and a local socket, both in the
// user's runtime directory. The first start holds the lock and listens; a later
// start finds the lock held, knocks on the socket and ends. Main thread only.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The argument of a start that replaces an instance which is quitting (the
    // onboarding's restart): such a start waits for the lock instead of handing over.
    static constexpr const char *takeOverArgument = "--take-over";

    // Lock and socket in `directory` (made if missing).
    explicit SingleInstance(const QString &directory, QObject *parent = nullptr);
    ~SingleInstance() override;

    // The user's runtime directory.
    static QString defaultDirectory();

    // Takes the lock, waiting up to `wait` for the instance that holds it to
    // end. A lock left by a process that is gone is taken at once.
    bool lock(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    // Holding the lock: listens for later starts; `onKnock` runs on the main
    // thread for each. False (logged) when the socket cannot be opened.
    bool listen(std::function<void()> onKnock);

    // Not holding the lock: tells the running instance that it was started
    // again. False when it did not take the message within `timeout`.
    bool knock(std::chrono::milliseconds timeout = std::chrono::seconds(2));

    QString socketPath() const { return m_socketPath; }

private:
    QString m_socketPath;
    QLockFile m_lock;
    QLocalServer *m_server = nullptr;
};
