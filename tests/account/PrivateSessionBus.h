#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

// A D-Bus session bus of the test's own, with its own runtime, data and config
// folders. With `activatableKeyring` the bus can start gnome-keyring (secrets
// only) on demand, as Debian desktops do, and that keyring finds a password-less
// default keyring in the bus's data folder; nothing runs until someone asks.
// Without, the bus offers no service at all.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(bool activatableKeyring);
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    bool ok() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }
    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Stops the bus and whatever it started, then starts a new bus on the same
    // folders (a new login, with the keyring's files kept).
    bool restart();

    // The process id of the owner of `name` on the bus; 0 when nobody owns it.
    qint64 ownerPid(const QString &name) const;
    qint64 keyringPid() const { return ownerPid(QStringLiteral("org.freedesktop.secrets")); }

    // For a client of this bus: its address and the private folders.
    QProcessEnvironment clientEnvironment() const;

    // Runs `program` with `arguments` as a client of this bus (in `env` when
    // given); its standard output, or a null string when it did not end within
    // `timeoutMs`.
    QString runClient(const QString &program, const QStringList &arguments, int timeoutMs = 20000,
                      const QProcessEnvironment &env = {}) const;

private:
    bool start();
    void stop();

    QTemporaryDir m_dir;
    bool m_activatableKeyring;
    QProcess m_bus;
    QString m_address;
};
