#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

// Where an entry stands with the Pellora web service. Stored as its name.
enum class SyncStatus { unsaved, saving, saved, failed };

QString toString(SyncStatus status);
// Unknown texts read as unsaved.
SyncStatus syncStatusFromString(const QString &text);

// One dictation of the history. A persistent model object: it belongs to the
// model context that inserted or fetched it, and changes made through its
// setters reach the store when that context saves.
class DictationEntry {
public:
    // A new entry: fresh id, status "unsaved", no note id.
    DictationEntry(QString rawText, std::optional<QString> cleanedText, QDateTime timestamp);

    // An entry as it stands in the store.
    DictationEntry(QUuid id, QString rawText, std::optional<QString> cleanedText, QDateTime timestamp,
                   QString syncStatusRaw, std::optional<QString> noteId);

    const QUuid &id() const { return m_id; }
    const QString &rawText() const { return m_rawText; }
    const std::optional<QString> &cleanedText() const { return m_cleanedText; }
    const QDateTime &timestamp() const { return m_timestamp; }
    const QString &syncStatusRaw() const { return m_syncStatusRaw; }
    const std::optional<QString> &noteId() const { return m_noteId; }

    SyncStatus syncStatus() const { return syncStatusFromString(m_syncStatusRaw); }
    void setSyncStatus(SyncStatus status);
    void setNoteId(std::optional<QString> noteId);

    // The cleaned text when there is one, else the raw text.
    QString displayText() const;
    // The display text cut to 80 user-perceived characters, plus "..." when longer.
    QString preview() const;
    // The preview rule on any text: cut to 80 user-perceived characters,
    // plus "..." when longer.
    static QString previewOf(const QString &text);

    // Takes the status and note id that the store holds, as another context
    // saved them. An entry with changes of its own keeps them.
    void mergeStored(QString syncStatusRaw, std::optional<QString> noteId);

    // Set by every setter; cleared by the context once the change is stored.
    bool hasUnsavedChanges() const { return m_dirty; }
    void markSaved() { m_dirty = false; }

private:
    QUuid m_id;
    QString m_rawText;
    std::optional<QString> m_cleanedText;
    QDateTime m_timestamp;
    QString m_syncStatusRaw;
    std::optional<QString> m_noteId;
    bool m_dirty = false;
};
