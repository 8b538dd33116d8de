#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// Looks at the session's Secret Service directly over D-Bus, beside the code
// under test: which items exist and which bytes they hold.
namespace secretservice {

struct Item {
    QString path;
    QMap<QString, QString> attributes;
    QByteArray secret; // the stored bytes, fetched in a plain session
};

// Every item in every collection whose attribute values include all of
// `values` (whatever the attribute names are).
QList<Item> itemsWithAttributeValues(const QStringList &values);

// Stores and removes a throwaway item once per process. The test session's
// keyring is a plaintext file written by hand: gnome-keyring re-reads it after
// its first write and loses leading whitespace of that first secret (a quirk
// of its plaintext keyring format, not of the encrypted keyrings desktops use).
void primeKeyring();

} // namespace secretservice
