#include "HistoryRow.h"

HistoryRow::HistoryRow(std::shared_ptr<DictationEntry> entry)
    : m_entry(std::move(entry))
{
}

HistoryRow::Indicator HistoryRow::indicator() const
{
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
    return relativeTime + QStringLiteral(", ") + m_entry->preview() + QStringLiteral(", ") + statusWord();
}
