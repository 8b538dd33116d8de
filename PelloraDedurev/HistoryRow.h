#pragma once

#include "DictationEntry.h"

#include <QString>

#include <memory>

// One row of the history window: the entry's preview, the time since it was
// dictated, and its upload state as an indicator and as a word.
class HistoryRow {
public:
    // What the row shows on its right.
    enum class Indicator {
        none,    // unsaved, or a status text that is none of the four
        spinner, // saving
        saved,   // "checkmark.circle.fill", green
        failed,  // "exclamationmark.circle.fill", red
    };

    explicit HistoryRow(std::shared_ptr<DictationEntry> entry);

    const std::shared_ptr<DictationEntry> &entry() const { return m_entry; }

    // The row's one line of text: the entry's display text with its line
    // breaks turned into spaces, then cut as every preview is. (A text cut at
    // its first break would pass for the whole dictation.)
    QString preview() const;

    Indicator indicator() const;
    // The symbol of the indicator; empty for none and the spinner.
    static QString indicatorSymbol(Indicator indicator);

    // "unsaved", "saving", "saved" or "failed" as the entry's status reads.
    QString statusWord() const;

    // The one label the whole row carries for assistive technology: the
    // relative time, ", ", the whole row preview, ", ", the status word.
    QString accessibilityLabel(const QString &relativeTime) const;

private:
    std::shared_ptr<DictationEntry> m_entry;
};
