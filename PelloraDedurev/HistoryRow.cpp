/*
 * Derives what one history row shows from its shared entry: a one-line preview, an indicator and
 * its symbol chosen from the sync status, and an accessibility label that joins them.
 */
#include "HistoryRow.h"

#include "TextLimits.h"

HistoryRow::HistoryRow(std::shared_ptr<DictationEntry> entry)
    : m_entry(std::move(entry))
{
}

QString HistoryRow::preview() const
{
    return DictationEntry::previewOf(singleLine(m_entry->displayText()));
}

HistoryRow::Indicator HistoryRow::indicator() const
{
    // syncStatus() maps any unknown raw text to unsaved, so such rows show no indicator.
    switch (m_entry->syncStatus()) {
    case SyncStatus::unsaved: return Indicator::none;
    case SyncStatus::saving: return Indicator::spinner;
    case SyncStatus::saved: return Indicator::saved;
    case SyncStatus::failed: return Indicator::failed;
    }
    return Indicator::none;
}

QString HistoryRow::indicatorSymbol(Indicator indicator)
{
    switch (indicator) {
    case Indicator::saved: return QStringLiteral("checkmark.circle.fill");
    case Indicator::failed: return QStringLiteral("exclamationmark.circle.fill");
    case Indicator::none:
    // Both fall through to the empty string.
    case Indicator::spinner: break;
    }
    return {};
}

QString HistoryRow::statusWord() const
{
    return toString(m_entry->syncStatus());
}

QString HistoryRow::accessibilityLabel(const QString &relativeTime) const
{
    // With relativeTime "5m", preview "Hello" and a saved entry, this gives "5m, Hello, saved".
    return relativeTime + QStringLiteral(", ") + preview() + QStringLiteral(", ") + statusWord();
}
