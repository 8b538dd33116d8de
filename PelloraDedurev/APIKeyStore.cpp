#include "APIKeyStore.h"

#include <Keychain.h>

#include <QStringDecoder>

namespace {

const QString kService = QStringLiteral("app.pellora.dedurev");
const QString kAccount = QStringLiteral("pellora_api_key");

} // namespace

std::optional<QString> loadAPIKeyFromKeychain()
{
    const platform::keychain::ReadResult stored = platform::keychain::read(kService, kAccount);
    if (stored.status != platform::keychain::Status::ok)
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString key = utf8.decode(stored.data);
    if (utf8.hasError())
        return std::nullopt;
    return key;
}

bool saveAPIKeyToKeychain(const QString &key)
{
    // A QString holding a lone surrogate has no UTF-8 form; storing a
    // replacement character instead would save a different key.
    QStringEncoder utf8(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    const QByteArray bytes = utf8.encode(key);
    if (utf8.hasError())
        return false;
    platform::keychain::remove(kService, kAccount);
    return platform::keychain::writeText(kService, kAccount, key) == platform::keychain::Status::ok;
}

void deleteAPIKeyFromKeychain()
{
    platform::keychain::remove(kService, kAccount);
}
