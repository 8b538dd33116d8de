/*
 * Implements the dictation history entry and the text form of its sync status. The status is kept
 * as its raw stored text, so an unknown text survives a round trip while syncStatus() reads it as
 * unsaved. Each setter marks the entry dirty, and mergeStored takes another context's stored
 * values only while the entry has no unsaved changes of its own.
 */
#include "DictationEntry.h"

#include "TextLimits.h"

namespace {
constexpr qsizetype kPreviewLength = 80;
}

QString toString(SyncStatus status)
{
    switch (status) {
    case SyncStatus::unsaved: return QStringLiteral("unsaved");
    case SyncStatus::saving: return QStringLiteral("saving");
    case SyncStatus::saved: return QStringLiteral("saved");
    case SyncStatus::failed: return QStringLiteral("failed");
    }
    // Reached only for a value outside the four cases, which is written as unsaved.
    return QStringLiteral("unsaved");
}

SyncStatus syncStatusFromString(const QString &text)
{
    if (text == QLatin1String("saving"))
        return SyncStatus::saving;
    if (text == QLatin1String("saved"))
        return SyncStatus::saved;
    if (text == QLatin1String("failed"))
        return SyncStatus::failed;
    return SyncStatus::unsaved;
}

// A new entry gets a fresh random id and starts clean, not dirty, although its status was set
// here.
DictationEntry::DictationEntry(QString rawText, std::optional<QString> cleanedText, QDateTime timestamp)
    : m_id(QUuid::createUuid())
    , m_rawText(std::move(rawText))
    , m_cleanedText(std::move(cleanedText))
    , m_timestamp(std::move(timestamp))
    , m_syncStatusRaw(toString(SyncStatus::unsaved))
{
}

DictationEntry::DictationEntry(QUuid id, QString rawText, std::optional<QString> cleanedText, QDateTime timestamp,
                               QString syncStatusRaw, std::optional<QString> noteId)
    : m_id(id)
    , m_rawText(std::move(rawText))
    , m_cleanedText(std::move(cleanedText))
    , m_timestamp(std::move(timestamp))
    , m_syncStatusRaw(std::move(syncStatusRaw))
    , m_noteId(std::move(noteId))
{
}

void DictationEntry::setSyncStatus(SyncStatus status)
{
    m_syncStatusRaw = toString(status);
    m_dirty = true;
}

void DictationEntry::setNoteId(std::optional<QString> noteId)
{
    m_noteId = std::move(noteId);
    m_dirty = true;
}

void DictationEntry::mergeStored(QString syncStatusRaw, std::optional<QString> noteId)
{
    // Local changes win: a dirty entry ignores the stored status and note id until markSaved
    // clears the flag.
    if (m_dirty)
        return;
    m_syncStatusRaw = std::move(syncStatusRaw);
    m_noteId = std::move(noteId);
}

QString DictationEntry::displayText() const
{
    return m_cleanedText ? *m_cleanedText : m_rawText;
}

QString DictationEntry::preview() const
{
    return previewOf(displayText());
}

QString DictationEntry::previewOf(const QString &text)
{
    const QString cut = graphemePrefix(text, kPreviewLength);
    // Equal size means nothing was cut: a text of 80 or fewer user-perceived characters comes back
    // unchanged, while a longer one comes back as its first 80 plus "...".
    if (cut.size() == text.size())
        return text;
    return cut + QStringLiteral("...");
}
