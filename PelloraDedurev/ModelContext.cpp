/*
 * Tracks dictation entries loaded from and bound for one container's store. m_entries maps each id
 * to a single shared object. Pending inserts and deletes wait in their own lists. fetchNewestFirst
 * merges stored rows into those objects and overlays the pending changes. save writes inserts,
 * then updates, then deletes in one transaction; only after the commit does it mark everything
 * saved, clear the pending lists and emit the container's storeChanged. With autosave on, every
 * change schedules at most one zero-delay save.
 */
#include "ModelContext.h"

#include "ModelContainer.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>

#include <algorithm>

namespace {

QVariant optionalText(const std::optional<QString> &text)
{
    // A null string-typed variant binds as SQL NULL in a text column.
    return text ? QVariant(*text) : QVariant(QMetaType(QMetaType::QString));
}

std::optional<QString> textOrAbsent(const QVariant &value)
{
    // SQL NULL becomes absent; an empty stored string stays a present empty string.
    if (value.isNull())
        return std::nullopt;
    return value.toString();
}

bool newerFirst(const std::shared_ptr<DictationEntry> &a, const std::shared_ptr<DictationEntry> &b)
{
    // Strictly greater, so with the stable sort below equal timestamps keep their earlier order:
    // stored rows by rowid descending, then pending inserts.
    return a->timestamp() > b->timestamp();
}

template <typename List>
bool contains(const List &list, const std::shared_ptr<DictationEntry> &entry)
{
    // Compares pointers, so it asks for the same object, not just the same id.
    return std::find(list.begin(), list.end(), entry) != list.end();
}

} // namespace

// This form keeps the container alive for the context's lifetime.
ModelContext::ModelContext(std::shared_ptr<ModelContainer> container)
    : m_keepAlive(std::move(container))
    , m_container(m_keepAlive.get())
{
}

// This form only points at its owner; it is used for the container's own main context, which would
// otherwise keep its owner alive.
ModelContext::ModelContext(ModelContainer *owner)
    : m_container(owner)
{
}

ModelContext::~ModelContext()
{
    *m_alive = false;
}

std::shared_ptr<DictationEntry> ModelContext::registered(const std::shared_ptr<DictationEntry> &entry)
{
    // An id already registered keeps its existing object, and that object is the one returned.
    auto [it, inserted] = m_entries.try_emplace(entry->id(), entry);
    return it->second;
}

void ModelContext::insert(std::shared_ptr<DictationEntry> entry)
{
    // A null entry, or one whose id is already tracked, is ignored, so a second insert of the same
    // id does nothing.
    if (!entry || m_entries.count(entry->id()))
        return;
    m_entries.emplace(entry->id(), entry);
    m_inserted.push_back(std::move(entry));
    scheduleAutosave();
}

void ModelContext::remove(const std::shared_ptr<DictationEntry> &entry)
{
    if (!entry)
        return;
    auto pending = std::find(m_inserted.begin(), m_inserted.end(), entry);
    if (pending != m_inserted.end()) {
        // Never stored: forgetting it is the whole deletion.
        m_inserted.erase(pending);
        m_entries.erase(entry->id());
        scheduleAutosave();
        return;
    }
    // A repeated remove adds no second delete; it only schedules the save again.
    if (!contains(m_deleted, entry)) {
        registered(entry);
        m_deleted.push_back(entry);
    }
    scheduleAutosave();
}

void ModelContext::noteChanged()
{
    scheduleAutosave();
}

std::optional<std::vector<std::shared_ptr<DictationEntry>>> ModelContext::fetchNewestFirst(std::optional<int> limit,
                                                                                          QString *error)
{
    QSqlDatabase db = m_container->database();
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // rowid breaks ties between equal timestamps, newest row first.
    if (!q.exec(QStringLiteral("SELECT id, rawText, cleanedText, timestamp, syncStatusRaw, noteId "
                               "FROM DictationEntry ORDER BY timestamp DESC, rowid DESC"))) {
        if (error)
            *error = q.lastError().text();
        return std::nullopt;
    }
    std::vector<std::shared_ptr<DictationEntry>> result;
    while (q.next()) {
        const QUuid id = QUuid::fromString(q.value(0).toString());
        auto known = m_entries.find(id);
        std::shared_ptr<DictationEntry> entry;
        if (known != m_entries.end()) {
            // The same object as before, so holders see what other contexts
            // saved meanwhile; this context's unsaved changes win.
            entry = known->second;
            entry->mergeStored(q.value(4).toString(), textOrAbsent(q.value(5)));
        } else {
            entry = std::make_shared<DictationEntry>(
                id, q.value(1).toString(), textOrAbsent(q.value(2)),
                QDateTime::fromMSecsSinceEpoch(q.value(3).toLongLong(), Qt::UTC), q.value(4).toString(),
                textOrAbsent(q.value(5)));
            m_entries.emplace(id, entry);
        }
        // Entries removed but not yet saved are left out, even though the store still holds them.
        if (!contains(m_deleted, entry))
            result.push_back(std::move(entry));
    }
    // Unsaved inserts are listed too, so callers see them before the save.
    for (const auto &entry : m_inserted)
        result.push_back(entry);
    std::stable_sort(result.begin(), result.end(), newerFirst);
    // The limit is applied after merging and sorting; with no limit, or a negative one, everything
    // is returned. With 4 stored, 2 pending and a limit of 5, the 5 newest of the six remain.
    if (limit && *limit >= 0 && result.size() > size_t(*limit))
        result.resize(size_t(*limit));
    return result;
}

bool ModelContext::hasChanges() const
{
    if (!m_inserted.empty() || !m_deleted.empty())
        return true;
    return std::any_of(m_entries.begin(), m_entries.end(),
                       [](const auto &item) { return item.second->hasUnsavedChanges(); });
}

bool ModelContext::save(QString *error)
{
    // With nothing pending there is no transaction and no storeChanged.
    if (!hasChanges())
        return true;
    QSqlDatabase db = m_container->database();
    QString failure;
    // Keeps the failing statement's error for the caller and returns false, which aborts the
    // write.
    auto fail = [&](const QSqlQuery &q) {
        failure = q.lastError().text();
        return false;
    };
    auto write = [&]() -> bool {
        QSqlQuery ins(db);
        if (!ins.prepare(QStringLiteral("INSERT INTO DictationEntry (id, rawText, cleanedText, timestamp, "
                                        "syncStatusRaw, noteId) VALUES (?, ?, ?, ?, ?, ?)")))
            return fail(ins);
        for (const auto &e : m_inserted) {
            ins.addBindValue(e->id().toString(QUuid::WithoutBraces));
            // An empty transcript may be a null QString, which would bind as SQL NULL.
            ins.addBindValue(e->rawText().isNull() ? QStringLiteral("") : e->rawText());
            ins.addBindValue(optionalText(e->cleanedText()));
            ins.addBindValue(e->timestamp().toMSecsSinceEpoch());
            ins.addBindValue(e->syncStatusRaw());
            ins.addBindValue(optionalText(e->noteId()));
            if (!ins.exec())
                return fail(ins);
        }
        QSqlQuery upd(db);
        if (!upd.prepare(QStringLiteral("UPDATE DictationEntry SET syncStatusRaw = ?, noteId = ? WHERE id = ?")))
            return fail(upd);
        // Entries inserted in this save were already written in full, and deleted ones are about
        // to go, so only other changed entries get an UPDATE.
        for (const auto &[id, e] : m_entries) {
            if (!e->hasUnsavedChanges() || contains(m_inserted, e) || contains(m_deleted, e))
                continue;
            upd.addBindValue(e->syncStatusRaw());
            upd.addBindValue(optionalText(e->noteId()));
            upd.addBindValue(id.toString(QUuid::WithoutBraces));
            if (!upd.exec())
                return fail(upd);
        }
        QSqlQuery del(db);
        if (!del.prepare(QStringLiteral("DELETE FROM DictationEntry WHERE id = ?")))
            return fail(del);
        for (const auto &e : m_deleted) {
            del.addBindValue(e->id().toString(QUuid::WithoutBraces));
            if (!del.exec())
                return fail(del);
        }
        return true;
    };

    if (!db.transaction()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    // Any failing statement rolls back the whole batch, and every pending change stays queued.
    if (!write()) {
        db.rollback();
        if (error)
            *error = failure;
        return false;
    }
    if (!db.commit()) {
        if (error)
            *error = db.lastError().text();
        db.rollback();
        return false;
    }
    // In-memory bookkeeping changes only after a successful commit, so a failed save can be tried
    // again unchanged.
    for (const auto &e : m_deleted)
        m_entries.erase(e->id());
    for (auto &[id, e] : m_entries)
        e->markSaved();
    m_inserted.clear();
    m_deleted.clear();
    // Lists reading the store, such as the menu's entries, reload on this signal.
    emit m_container->storeChanged();
    return true;
}

void ModelContext::scheduleAutosave()
{
    // Many changes within one pass of the event loop share a single save.
    if (!m_autosave || m_autosaveScheduled)
        return;
    m_autosaveScheduled = true;
    // If the context is destroyed before the timer fires, the weak pointer has expired and the
    // callback does nothing. Because the container is the timer's context, the call is also
    // dropped if the container goes first.
    std::weak_ptr<bool> alive = m_alive;
    QTimer::singleShot(0, m_container, [this, alive] {
        if (alive.expired())
            return;
        // The flag is cleared before saving, so a change made afterwards schedules a new save.
        m_autosaveScheduled = false;
        // A failed autosave reports nothing here; its changes stay pending until a later save.
        save();
    });
}
