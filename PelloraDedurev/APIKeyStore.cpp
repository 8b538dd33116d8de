#include "APIKeyStore.h"

#include <Keychain.h>

#include <QStringDecoder>

namespace {

const QString kService = QStringLiteral("app.pellora.dedurev");
const QString kAccount = QStringLiteral("pellora_api_key");

} // namespace

namespace {

// The stored bytes as text, byte for byte: a leading U+FEFF is part of the key,
// not a byte-order mark to drop. Absent when the bytes are not UTF-8.
std::optional<QString> keyFromStored(const platform::keychain::ReadResult &stored)
{
    if (stored.status != platform::keychain::Status::ok)
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString key = utf8.decode(stored.data);
    if (utf8.hasError())
        return std::nullopt;
    return key;
}

} // namespace

std::optional<QString> loadAPIKeyFromKeychain()
{
    return keyFromStored(platform::keychain::read(kService, kAccount));
}

QFuture<std::optional<QString>> loadAPIKeyFromKeychainAsync()
{
    return platform::keychain::readAsync(kService, kAccount).then(&keyFromStored);
}

bool saveAPIKeyToKeychain(const QString &key)
{
    // A QString holding a lone surrogate has no UTF-8 form; storing a
    // replacement character instead would save a different key.
    QStringEncoder utf8(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const QByteArray bytes = utf8.encode(key);
    if (utf8.hasError())
        return false;
    // The store replaces the item in one step, so a refused store leaves the
    // key saved before in place rather than no key at all.
    using platform::keychain::Status;
    if (platform::keychain::writeText(kService, kAccount, key) == Status::ok)
        return true;
    // A keyring daemon that was restarted since our last call refuses every
    // store over the old connection: once more over a new one, with the
    // keyring started on demand if it is not running.
    if (!platform::keychain::reconnect())
        return false;
    return platform::keychain::writeText(kService, kAccount, key) == Status::ok;
}

void deleteAPIKeyFromKeychain()
{
    platform::keychain::remove(kService, kAccount);
}
