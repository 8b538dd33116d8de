/*
 * Reads the session bus's Secret Service directly with blocking Qt D-Bus calls, independent of the
 * keychain code under test. itemsWithAttributeValues() opens one plain session and walks the
 * service's Collections, each collection's Items and each item's Attributes. For matching items it
 * fetches the secret bytes through that session. Every helper turns an error reply into an empty
 * value instead of reporting it. primeKeyring() goes through the keychain code itself, once per
 * process.
 */
#include "SecretServiceReader.h"

#include <Keychain.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace secretservice {

namespace {

const QString kService = QStringLiteral("org.freedesktop.secrets");

// Calls org.freedesktop.DBus.Properties.Get; the value arrives wrapped in a QDBusVariant, and an
// error or empty reply gives an invalid QVariant.
QVariant property(const QString &path, const QString &interface, const QString &name)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << interface << name;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

QList<QDBusObjectPath> paths(const QVariant &value)
{
    // Arrays of object paths arrive as an undecoded QDBusArgument and are demarshalled here.
    return qdbus_cast<QList<QDBusObjectPath>>(value.value<QDBusArgument>());
}

QString openPlainSession()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("OpenSession"));
    // The "plain" algorithm takes an empty input and returns secrets unencrypted; the reply
    // carries that output first and the session path second.
    call << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return {};
    return reply.arguments().at(1).value<QDBusObjectPath>().path();
}

// GetSecret replies with a (session, parameters, value, content type) structure; all four are read
// in that order, but only the value is returned, empty on error.
QByteArray secretOf(const QString &item, const QString &session)
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, item, QStringLiteral("org.freedesktop.Secret.Item"),
                                                       QStringLiteral("GetSecret"));
    call << QVariant::fromValue(QDBusObjectPath(session));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const QDBusArgument secret = reply.arguments().first().value<QDBusArgument>();
    QDBusObjectPath sessionPath;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
    secret.beginStructure();
    secret >> sessionPath >> parameters >> value >> contentType;
    secret.endStructure();
    return value;
}

} // namespace

QList<Item> itemsWithAttributeValues(const QStringList &values)
{
    QList<Item> found;
    // One session serves every item read below.
    const QString session = openPlainSession();
    const auto collections = paths(property(QStringLiteral("/org/freedesktop/secrets"),
                                            QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Collections")));
    for (const QDBusObjectPath &collection : collections) {
        const auto items = paths(property(collection.path(), QStringLiteral("org.freedesktop.Secret.Collection"),
                                          QStringLiteral("Items")));
        for (const QDBusObjectPath &itemPath : items) {
            const QVariant raw = property(itemPath.path(), QStringLiteral("org.freedesktop.Secret.Item"),
                                          QStringLiteral("Attributes"));
            const auto attributes = qdbus_cast<QMap<QString, QString>>(raw.value<QDBusArgument>());
            bool all = true;
            // Matching ignores attribute names. Values {"a","b"} match attributes {x:"a", y:"b"},
            // and an empty values list matches every item.
            for (const QString &value : values)
                all = all && attributes.values().contains(value);
            if (!all)
                continue;
            found.append({itemPath.path(), attributes, secretOf(itemPath.path(), session)});
        }
    }
    return found;
}

void primeKeyring()
{
    // A function-local static runs the lambda once, even with concurrent callers; later calls do
    // nothing. The throwaway value begins with spaces, so that first write is the one whose
    // leading whitespace the re-read drops.
    static const bool primed = [] {
        const QString service = QStringLiteral("app.pellora.dedurev.test-primer");
        platform::keychain::writeText(service, QStringLiteral("primer"), QStringLiteral("  primer"));
        platform::keychain::remove(service, QStringLiteral("primer"));
        return true;
    }();
    (void)primed;
}

} // namespace secretservice
