/*
 * Opens a fresh ini-format QSettings for every read and write, so each call sees what is on disk
 * and each write is flushed before the call returns.
 */
#include "UserDefaults.h"

namespace UserDefaults {

std::unique_ptr<QSettings> open()
{
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("Pellora"), QStringLiteral("PelloraDedurev"));
}

std::optional<bool> boolValue(const QString &key)
{
    const auto stored = value(key);
    if (!stored)
        return std::nullopt;
    if (stored->typeId() == QMetaType::Bool)
        return stored->toBool();
    // The ini file keeps a Boolean as the word true or false; anything else is
    // some other kind of value.
    if (stored->typeId() == QMetaType::QString) {
        const QString text = stored->toString();
        // The comparison is exact: "True" or "1" yields nullopt.
        if (text == QLatin1String("true"))
            return true;
        if (text == QLatin1String("false"))
            return false;
    }
    return std::nullopt;
}

void setBool(const QString &key, bool value)
{
    setValue(key, QVariant(value));
}

std::optional<QVariant> value(const QString &key)
{
    auto settings = open();
    // contains makes an absent key nullopt rather than an invalid QVariant.
    if (!settings->contains(key))
        return std::nullopt;
    return settings->value(key);
}

void setValue(const QString &key, const QVariant &value)
{
    auto settings = open();
    settings->setValue(key, value);
    // sync writes the change to disk now rather than when the object is destroyed.
    settings->sync();
}

} // namespace UserDefaults
