#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

// The application's user defaults: QSettings of organisation "Pellora",
// application "PelloraDedurev" (~/.config/Pellora/PelloraDedurev.conf).
namespace UserDefaults {

std::unique_ptr<QSettings> open();

// The stored Boolean under `key`; absent when nothing is stored or the stored
// value is not a Boolean (a text, a number, a list).
std::optional<bool> boolValue(const QString &key);
void setBool(const QString &key, bool value);

std::optional<QVariant> value(const QString &key);
void setValue(const QString &key, const QVariant &value);

} // namespace UserDefaults
