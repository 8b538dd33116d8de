#pragma once

#include "DictationEntry.h"

#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class ModelContainer;

struct QUuidHash {
    size_t operator()(const QUuid &id) const noexcept { return qHash(id); }
};

// A unit of work on the history store. Entries inserted into or fetched through
// a context belong to it; inserts, deletions and changes to its entries reach
// the shared store, in one transaction, when it saves. Main thread only.
class ModelContext {
public:
    // A context of its own on `container`, which it keeps alive.
    explicit ModelContext(std::shared_ptr<ModelContainer> container);
    ~ModelContext();

    ModelContext(const ModelContext &) = delete;
    ModelContext &operator=(const ModelContext &) = delete;

    void insert(std::shared_ptr<DictationEntry> entry);
    void remove(const std::shared_ptr<DictationEntry> &entry);

    // Every entry, newest first by timestamp (unsaved inserts included, unsaved
    // deletions left out), at most `limit` of them. Absent on a store error.
    // An entry this context already holds is returned as the same object,
    // brought up to the status and note id stored by other contexts unless it
    // has unsaved changes of its own.
    std::optional<std::vector<std::shared_ptr<DictationEntry>>> fetchNewestFirst(std::optional<int> limit = std::nullopt,
                                                                                 QString *error = nullptr);

    bool hasChanges() const;
    // Writes every pending change in one transaction. On failure nothing is
    // written, the changes stay pending and `error` says why.
    bool save(QString *error = nullptr);

    // With autosave on, a change is saved on a later turn of the event loop.
    void setAutosaveEnabled(bool enabled) { m_autosave = enabled; }
    // Call after changing an entry of this context through its setters.
    void noteChanged();

    ModelContainer &container() const { return *m_container; }

private:
    friend class ModelContainer;
    explicit ModelContext(ModelContainer *owner); // the container's own main context
    std::shared_ptr<DictationEntry> registered(const std::shared_ptr<DictationEntry> &entry);
    void scheduleAutosave();

    std::shared_ptr<ModelContainer> m_keepAlive;
    ModelContainer *m_container;
    std::unordered_map<QUuid, std::shared_ptr<DictationEntry>, QUuidHash> m_entries;
    std::vector<std::shared_ptr<DictationEntry>> m_inserted;
    std::vector<std::shared_ptr<DictationEntry>> m_deleted;
    bool m_autosave = false;
    bool m_autosaveScheduled = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
