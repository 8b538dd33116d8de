#pragma once

#include <QByteArray>
#include <QFuture>
#include <QString>

// One secret at a time in the user's keyring, named by a service and a key.
//
// Backed by the desktop's Secret Service (gnome-keyring, KWallet) and nothing
// else. A Secret Service that the session bus starts on demand (D-Bus
// activation) is started and given a few seconds to come up. When there is
// none, running or startable, nothing is stored anywhere and every call
// reports `unavailable` at once. Never falls back to a plaintext file.
//
// The calls block their caller until the keyring has answered (readAsync
// excepted); they may be made from any thread. They never log, and never put a
// secret in an error.
namespace platform::keychain {

enum class Status {
    ok,
    notFound,    // no such item (a read or a delete)
    unavailable, // no Secret Service on the session bus, or it did not answer
    failed,      // the keyring refused: locked, access denied, any other error
};

struct ReadResult {
    Status status = Status::failed;
    QByteArray data; // the stored bytes when status is ok
};

// True when a Secret Service owns its name on the session bus, or the bus could
// start one on demand and did within a few seconds.
bool secretServiceAvailable();

ReadResult read(const QString &service, const QString &key);
// The same read without waiting: the future is finished on the keychain's own
// thread when the keyring has answered, with the same bounds as read().
QFuture<ReadResult> readAsync(const QString &service, const QString &key);

// Stores `text` as its UTF-8 bytes, replacing an item of the same name.
Status writeText(const QString &service, const QString &key, const QString &text);
// Stores arbitrary bytes (kept encoded by the keyring backend, read back as given).
Status writeBytes(const QString &service, const QString &key, const QByteArray &data);

Status remove(const QString &service, const QString &key);

// Starts afresh with the keyring: drops this process's connection to it (a
// keyring daemon that was restarted no longer knows that connection, and every
// store over it fails) and has the session bus start the keyring again where
// it can start one on demand. True when a Secret Service is there afterwards.
// The next call talks to the keyring over a new connection.
bool reconnect();

QString toString(Status status);

} // namespace platform::keychain
