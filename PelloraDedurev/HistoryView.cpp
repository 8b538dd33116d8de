#include "HistoryView.h"

#include "AppState.h"
#include "HistoryRow.h"
#include "Log.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "PelloraService.h"

#include <QCoro/QCoroTask>

#include <algorithm>

namespace {

// A task changed an entry: the main context saves it on its own, and an open
// view shows it at once.
void noteChange(const std::shared_ptr<ModelContainer> &container, const QPointer<HistoryView> &view)
{
    container->mainContext().noteChanged();
    if (view)
        view->reload();
}

// Uploads the entries strictly one after another, in list order. Any failure
// marks that entry "failed" and the next one is still uploaded.
QCoro::Task<void> uploadEach(HistoryView::EntryList entries, std::shared_ptr<PelloraService> service,
                             std::shared_ptr<ModelContainer> container, QPointer<HistoryView> view)
{
    for (const std::shared_ptr<DictationEntry> &entry : entries) {
        QCoro::Task<PelloraResult<QString>> capturing = service->capture(entry->displayText(), entry->timestamp());
        const PelloraResult<QString> result = co_await capturing;
        if (result) {
            entry->setNoteId(result.value());
            entry->setSyncStatus(SyncStatus::saved);
        } else {
            entry->setSyncStatus(SyncStatus::failed); // the note id stays as it was
        }
        noteChange(container, view);
    }
}

// Removes one entry's note from the service; the entry stays as an unsaved
// local dictation, or goes back to `previous` when the service refuses.
QCoro::Task<void> removeNote(std::shared_ptr<DictationEntry> entry, SyncStatus previous,
                             std::shared_ptr<PelloraService> service, std::shared_ptr<ModelContainer> container,
                             QPointer<HistoryView> view)
{
    const std::optional<QString> noteId = entry->noteId();
    // A "saved" entry without a note id has nothing on the service to remove:
    // it settles as "unsaved", as after a removal, rather than staying "saved"
    // with a remove button that could never succeed.
    if (noteId && service) {
        QCoro::Task<PelloraResult<void>> deleting = service->deleteNote(*noteId);
        const PelloraResult<void> result = co_await deleting;
        if (!result) {
            entry->setSyncStatus(previous); // the note id is kept
            noteChange(container, view);
            co_return;
        }
    }
    entry->setNoteId(std::nullopt);
    entry->setSyncStatus(SyncStatus::unsaved);
    noteChange(container, view);
}

// Deletes one saved entry: its note on the service first (a refusal is logged
// and the local deletion goes on), then the entry, saved at once.
QCoro::Task<void> deleteWithNote(std::shared_ptr<DictationEntry> entry, QString noteId,
                                 std::shared_ptr<PelloraService> service, std::shared_ptr<ModelContainer> container,
                                 QPointer<HistoryView> view)
{
    if (service) {
        QCoro::Task<PelloraResult<void>> deleting = service->deleteNote(noteId);
        const PelloraResult<void> result = co_await deleting;
        if (!result)
            logLine(QStringLiteral("[HistoryView] server delete failed for ") + noteId + QStringLiteral(": ")
                    + result.failure().description());
    }
    ModelContext &context = container->mainContext();
    context.remove(entry);
    if (view)
        view->deselect(entry->id());
    context.save(); // a failed save is ignored
    if (view)
        view->reload();
}

} // namespace

HistoryView::HistoryView(AppState &appState, std::shared_ptr<ModelContainer> container,
                         std::shared_ptr<PelloraService> pelloraService, RelativeTimeClock::TimeSource timeSource,
                         QObject *parent)
    : QAbstractListModel(parent)
    , m_appState(appState)
    , m_clock(std::move(timeSource))
    , m_container(std::move(container))
    , m_pelloraService(std::move(pelloraService))
{
    connect(m_container.get(), &ModelContainer::storeChanged, this, &HistoryView::reload);
    // The save button follows a connect or disconnect made elsewhere.
    connect(&m_appState, &AppState::pelloraConnectedChanged, this, &HistoryView::stateChanged);
    connect(&m_clock, &RelativeTimeClock::nowChanged, this, [this] {
        if (!m_entries.empty())
            emit dataChanged(index(0), index(rowCount() - 1), {RelativeTimeRole, AccessibilityLabelRole});
    });
    m_clock.tick();
    reload();
}

HistoryView::~HistoryView() = default;

ModelContext &HistoryView::context() const
{
    return m_container->mainContext();
}

int HistoryView::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_entries.size());
}

QVariant HistoryView::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount())
        return {};
    const HistoryRow row(m_entries[size_t(index.row())]);
    const DictationEntry &entry = *row.entry();
    switch (role) {
    case Qt::DisplayRole:
    case PreviewRole: return row.preview();
    case IdRole: return entry.id().toString(QUuid::WithoutBraces);
    case TimestampRole: return entry.timestamp();
    case StatusRole: return row.statusWord();
    case BusyRole: return row.indicator() == HistoryRow::Indicator::spinner;
    case IndicatorSymbolRole: return HistoryRow::indicatorSymbol(row.indicator());
    case SelectedRole: return m_selected.contains(entry.id());
    case RelativeTimeRole: return RelativeTime::text(entry.timestamp(), m_clock.now());
    case AccessibilityLabelRole: return row.accessibilityLabel(RelativeTime::text(entry.timestamp(), m_clock.now()));
    default: return {};
    }
}

QHash<int, QByteArray> HistoryView::roleNames() const
{
    return {
        {IdRole, "entryId"},
        {PreviewRole, "preview"},
        {TimestampRole, "timestamp"},
        {StatusRole, "status"},
        {BusyRole, "busy"},
        {IndicatorSymbolRole, "indicatorSymbol"},
        {SelectedRole, "selected"},
        {RelativeTimeRole, "relativeTime"},
        {AccessibilityLabelRole, "accessibilityLabel"},
    };
}

void HistoryView::reload()
{
    std::optional<EntryList> fetched = context().fetchNewestFirst();
    if (!fetched)
        return; // a store error: keep showing what was read last
    EntryList next = std::move(*fetched);
    const int currentBefore = currentRow();

    // Both lists share one order, so rows that left are removed and new rows
    // inserted in place; the list keeps its scroll position and current row.
    QSet<const DictationEntry *> kept;
    for (const auto &entry : next)
        kept.insert(entry.get());
    bool rowsChanged = false;
    for (int i = int(m_entries.size()) - 1; i >= 0; --i) {
        if (!kept.contains(m_entries[size_t(i)].get())) {
            beginRemoveRows({}, i, i);
            m_entries.erase(m_entries.begin() + i);
            endRemoveRows();
            rowsChanged = true;
        }
    }
    size_t matched = 0;
    for (const auto &entry : next) {
        if (matched < m_entries.size() && m_entries[matched] == entry)
            ++matched;
    }
    if (matched != m_entries.size()) {
        // Not expected (entries never move); start the list afresh.
        beginResetModel();
        m_entries = std::move(next);
        endResetModel();
        rowsChanged = true;
    } else {
        for (size_t i = 0; i < next.size(); ++i) {
            if (i < m_entries.size() && m_entries[i] == next[i])
                continue;
            beginInsertRows({}, int(i), int(i));
            m_entries.insert(m_entries.begin() + qsizetype(i), next[i]);
            endInsertRows();
            rowsChanged = true;
        }
    }
    // Statuses may have changed on any row.
    if (!m_entries.empty())
        emit dataChanged(index(0), index(rowCount() - 1), {StatusRole, BusyRole, IndicatorSymbolRole, SelectedRole, AccessibilityLabelRole});
    if (rowsChanged)
        emit entriesChanged();
    if (currentRow() != currentBefore)
        emit currentRowChanged();
    emit stateChanged();
}

int HistoryView::rowOf(const QUuid &id) const
{
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i]->id() == id)
            return int(i);
    }
    return -1;
}

int HistoryView::currentRow() const
{
    return m_current ? rowOf(*m_current) : -1;
}

void HistoryView::setSelectedEntries(QSet<QUuid> ids)
{
    if (ids == m_selected)
        return;
    m_selected = std::move(ids);
    selectionChanged();
}

void HistoryView::deselect(const QUuid &id)
{
    if (m_selected.remove(id))
        selectionChanged();
}

void HistoryView::selectionChanged()
{
    if (!m_entries.empty())
        emit dataChanged(index(0), index(rowCount() - 1), {SelectedRole});
    emit stateChanged();
}

void HistoryView::selectRange(int from, int to, bool add)
{
    QSet<QUuid> ids = add ? m_selected : QSet<QUuid>();
    for (int i = std::min(from, to); i <= std::max(from, to); ++i)
        ids.insert(m_entries[size_t(i)]->id());
    setSelectedEntries(std::move(ids));
}

void HistoryView::clickRow(int row, int modifiers)
{
    if (row < 0 || row >= rowCount())
        return;
    const QUuid id = m_entries[size_t(row)]->id();
    const bool ctrl = modifiers & Qt::ControlModifier;
    const bool shift = modifiers & Qt::ShiftModifier;
    const int anchorRow = m_anchor ? rowOf(*m_anchor) : -1;
    if (shift && anchorRow >= 0) {
        selectRange(anchorRow, row, ctrl);
    } else if (ctrl) {
        QSet<QUuid> ids = m_selected;
        if (!ids.remove(id))
            ids.insert(id);
        setSelectedEntries(std::move(ids));
        m_anchor = id;
    } else {
        setSelectedEntries({id});
        m_anchor = id;
    }
    m_current = id;
    emit currentRowChanged();
}

void HistoryView::moveCurrent(int delta, int modifiers)
{
    if (m_entries.empty())
        return;
    const int last = rowCount() - 1;
    const int from = currentRow();
    const int to = from < 0 ? (delta > 0 ? 0 : last) : std::clamp(from + delta, 0, last);
    const int anchorRow = m_anchor ? rowOf(*m_anchor) : -1;
    const QUuid id = m_entries[size_t(to)]->id();
    if ((modifiers & Qt::ShiftModifier) && anchorRow >= 0) {
        selectRange(anchorRow, to, false);
    } else {
        setSelectedEntries({id});
        m_anchor = id;
    }
    m_current = id;
    emit currentRowChanged();
}

void HistoryView::selectAll()
{
    QSet<QUuid> ids;
    for (const auto &entry : m_entries)
        ids.insert(entry->id());
    setSelectedEntries(std::move(ids));
}

HistoryView::EntryList HistoryView::selectedUnsavedEntries() const
{
    EntryList kept;
    for (const auto &entry : m_entries) {
        // Unknown status texts read as unsaved.
        if (m_selected.contains(entry->id()) && entry->syncStatus() == SyncStatus::unsaved)
            kept.push_back(entry);
    }
    return kept;
}

HistoryView::EntryList HistoryView::selectedSavedEntries() const
{
    EntryList kept;
    for (const auto &entry : m_entries) {
        if (m_selected.contains(entry->id()) && entry->syncStatusRaw() == QLatin1String("saved"))
            kept.push_back(entry);
    }
    return kept;
}

bool HistoryView::canSave() const
{
    return m_pelloraService && m_pelloraService->isAccountReady() && !selectedUnsavedEntries().empty();
}

bool HistoryView::canRemove() const
{
    return !selectedSavedEntries().empty();
}

bool HistoryView::canDelete() const
{
    return !m_selected.isEmpty();
}

QString HistoryView::removeConfirmTitle() const
{
    return QStringLiteral("Remove %1 Note(s)").arg(qint64(selectedSavedEntries().size()));
}

QString HistoryView::deleteConfirmTitle() const
{
    return QStringLiteral("Delete %1 Dictation(s)").arg(qint64(m_selected.size()));
}

void HistoryView::setShowDeleteConfirmation(bool shown)
{
    if (m_showDeleteConfirmation == shown)
        return;
    m_showDeleteConfirmation = shown;
    emit showDeleteConfirmationChanged();
    emit closesOnKeysChanged();
}

void HistoryView::setShowRemoveConfirmation(bool shown)
{
    if (m_showRemoveConfirmation == shown)
        return;
    m_showRemoveConfirmation = shown;
    emit showRemoveFromPelloraConfirmationChanged();
    emit closesOnKeysChanged();
}

void HistoryView::pressSave()
{
    if (canSave())
        saveSelectedToPellora();
}

void HistoryView::pressRemove()
{
    if (canRemove())
        setShowRemoveConfirmation(true);
}

void HistoryView::pressDelete()
{
    if (canDelete())
        setShowDeleteConfirmation(true);
}

void HistoryView::confirmRemove()
{
    setShowRemoveConfirmation(false);
    removeSelectedFromPellora();
}

void HistoryView::cancelRemove()
{
    setShowRemoveConfirmation(false);
}

void HistoryView::confirmDelete()
{
    setShowDeleteConfirmation(false);
    deleteSelectedEntries();
}

void HistoryView::cancelDelete()
{
    setShowDeleteConfirmation(false);
}

void HistoryView::saveSelectedToPellora()
{
    const EntryList entries = selectedUnsavedEntries();
    // Without an account service nothing could be uploaded: marking the
    // entries would leave them "saving" for good.
    if (entries.empty() || !m_pelloraService)
        return;
    // Marked at once, so they leave the save filter and a second press
    // cannot upload them twice.
    for (const auto &entry : entries)
        entry->setSyncStatus(SyncStatus::saving);
    noteChange(m_container, this);
    uploadEach(entries, m_pelloraService, m_container, this);
}

void HistoryView::removeSelectedFromPellora()
{
    const EntryList entries = selectedSavedEntries();
    if (entries.empty())
        return;
    for (const auto &entry : entries) {
        const SyncStatus previous = entry->syncStatus();
        entry->setSyncStatus(SyncStatus::saving);
        removeNote(entry, previous, m_pelloraService, m_container, this);
    }
    noteChange(m_container, this);
}

void HistoryView::deleteSelectedEntries()
{
    EntryList entries;
    for (const auto &entry : m_entries) {
        if (m_selected.contains(entry->id()))
            entries.push_back(entry);
    }
    if (entries.empty())
        return;
    ModelContext &ctx = context();
    for (const auto &entry : entries) {
        const std::optional<QString> noteId = entry->noteId();
        if (entry->syncStatusRaw() == QLatin1String("saved") && noteId) {
            // Stays listed, with the spinner and selected, until its task deleted it.
            entry->setSyncStatus(SyncStatus::saving);
            deleteWithNote(entry, *noteId, m_pelloraService, m_container, this);
        } else {
            ctx.remove(entry); // the main context saves on its own
            m_selected.remove(entry->id());
        }
    }
    ctx.noteChanged();
    selectionChanged();
    reload();
}
