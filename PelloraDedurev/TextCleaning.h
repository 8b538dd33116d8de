#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// Turns a raw transcript into a cleaned one. Never fails: any failure inside is
// an absent result, and the caller keeps the raw text.
class TextCleaning {
public:
    virtual ~TextCleaning() = default;
    virtual QCoro::Task<std::optional<QString>> clean(QString text) = 0;
};
