#pragma once

#include "DictationEntry.h"
#include "RelativeTime.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

class AppState;
class ModelContainer;
class ModelContext;
class PelloraService;

// The history window's content: every stored dictation, newest first, live
// from the store; the selection; the rules of the three toolbar buttons; the
// two confirmation dialogs; and the three actions on the selected entries
// (save to Pellora, remove from Pellora, delete).
//
// As a list model it has one row per listed entry. Main thread only. The
// asynchronous work an action starts holds what it needs (entries, account
// service, store container) and finishes even when the view is gone.
class HistoryView : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(bool isEmpty READ isEmpty NOTIFY entriesChanged)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY stateChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY stateChanged)
    Q_PROPERTY(bool canRemove READ canRemove NOTIFY stateChanged)
    Q_PROPERTY(bool canDelete READ canDelete NOTIFY stateChanged)
    Q_PROPERTY(QString removeConfirmTitle READ removeConfirmTitle NOTIFY stateChanged)
    Q_PROPERTY(QString deleteConfirmTitle READ deleteConfirmTitle NOTIFY stateChanged)
    Q_PROPERTY(bool showDeleteConfirmation READ showDeleteConfirmation NOTIFY showDeleteConfirmationChanged)
    Q_PROPERTY(bool showRemoveFromPelloraConfirmation READ showRemoveFromPelloraConfirmation NOTIFY
                   showRemoveFromPelloraConfirmationChanged)
    Q_PROPERTY(int currentRow READ currentRow NOTIFY currentRowChanged)
    Q_PROPERTY(bool closesOnKeys READ closesOnKeys NOTIFY closesOnKeysChanged)
    Q_PROPERTY(RelativeTimeClock *clock READ clock CONSTANT)

    Q_PROPERTY(QString windowTitle MEMBER windowTitle CONSTANT)
    Q_PROPERTY(int frameWidth MEMBER frameWidth CONSTANT)
    Q_PROPERTY(int minimumHeight MEMBER minimumHeight CONSTANT)
    Q_PROPERTY(int idealHeight MEMBER idealHeight CONSTANT)
    Q_PROPERTY(int maximumHeight MEMBER maximumHeight CONSTANT)
    Q_PROPERTY(QString emptyTitle MEMBER emptyTitle CONSTANT)
    Q_PROPERTY(QString emptyMessage MEMBER emptyMessage CONSTANT)
    Q_PROPERTY(QString saveTitle MEMBER saveTitle CONSTANT)
    Q_PROPERTY(QString saveSymbol MEMBER saveSymbol CONSTANT)
    Q_PROPERTY(QString saveHelp MEMBER saveHelp CONSTANT)
    Q_PROPERTY(QString removeTitle MEMBER removeTitle CONSTANT)
    Q_PROPERTY(QString removeSymbol MEMBER removeSymbol CONSTANT)
    Q_PROPERTY(QString removeHelp MEMBER removeHelp CONSTANT)
    Q_PROPERTY(QString deleteTitle MEMBER deleteTitle CONSTANT)
    Q_PROPERTY(QString deleteSymbol MEMBER deleteSymbol CONSTANT)
    Q_PROPERTY(QString deleteHelp MEMBER deleteHelp CONSTANT)
    Q_PROPERTY(QString removeDialogTitle MEMBER removeDialogTitle CONSTANT)
    Q_PROPERTY(QString removeDialogMessage MEMBER removeDialogMessage CONSTANT)
    Q_PROPERTY(QString deleteDialogTitle MEMBER deleteDialogTitle CONSTANT)
    Q_PROPERTY(QString deleteDialogMessage MEMBER deleteDialogMessage CONSTANT)
    Q_PROPERTY(QString cancelTitle MEMBER cancelTitle CONSTANT)

public:
    using EntryList = std::vector<std::shared_ptr<DictationEntry>>;

    enum Role {
        IdRole = Qt::UserRole + 1, // text form of the entry's id
        PreviewRole,
        TimestampRole,
        StatusRole,          // the status word
        BusyRole,            // the spinner shows
        IndicatorSymbolRole, // the symbol on the right, or empty
        SelectedRole,
        RelativeTimeRole,       // the time since the dictation, as the clock reads now
        AccessibilityLabelRole, // the row's one accessible name
    };

    const QString windowTitle = QStringLiteral("Recent Dictations");
    // The content's frame, which the window follows: exactly this wide, and
    // resizable in height only between the two limits. It opens at the ideal
    // height.
    static constexpr int frameWidth = 450;
    static constexpr int minimumHeight = 300;
    static constexpr int idealHeight = 400;
    static constexpr int maximumHeight = 500;
    const QString emptyTitle = QStringLiteral("No dictations yet.");
    const QString emptyMessage = QStringLiteral("Start speaking to see your history here.");
    const QString saveTitle = QStringLiteral("Save to Pellora");
    const QString saveSymbol = QStringLiteral("arrow.up.circle");
    const QString saveHelp = QStringLiteral("Save selected dictations to your Pellora account");
    const QString removeTitle = QStringLiteral("Remove from Pellora");
    const QString removeSymbol = QStringLiteral("arrow.uturn.backward");
    const QString removeHelp = QStringLiteral("Remove selected dictations from Pellora (keeps local copy)");
    const QString deleteTitle = QStringLiteral("Delete");
    const QString deleteSymbol = QStringLiteral("trash");
    const QString deleteHelp = QStringLiteral("Delete selected dictations from local history");
    const QString removeDialogTitle = QStringLiteral("Remove from Pellora?");
    const QString removeDialogMessage =
        QStringLiteral("Remove selected dictations from your Pellora account? Local copies are kept.");
    const QString deleteDialogTitle = QStringLiteral("Delete Dictations?");
    const QString deleteDialogMessage = QStringLiteral(
        "Delete selected dictations from local history. Saved notes will also be removed from Pellora.");
    const QString cancelTitle = QStringLiteral("Cancel");

    // `container` is the application's one store; the view works through its
    // main context. `pelloraService` may be absent. `timeSource` tells the
    // time for the relative times (the system clock when empty).
    HistoryView(AppState &appState, std::shared_ptr<ModelContainer> container,
                std::shared_ptr<PelloraService> pelloraService, RelativeTimeClock::TimeSource timeSource = {},
                QObject *parent = nullptr);
    ~HistoryView() override;

    const std::shared_ptr<ModelContainer> &modelContainer() const { return m_container; }

    // List model.
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The listed entries, newest first.
    const EntryList &entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.empty(); }

    // The ids of the selected rows; may hold ids that are no longer listed.
    const QSet<QUuid> &selectedEntries() const { return m_selected; }
    void setSelectedEntries(QSet<QUuid> ids);
    int selectedCount() const { return int(m_selected.size()); }

    // The selected listed entries, in list order, whose status text is
    // "unsaved" or none of the four.
    EntryList selectedUnsavedEntries() const;
    // The selected listed entries, in list order, whose status text is exactly "saved".
    EntryList selectedSavedEntries() const;

    bool canSave() const;
    bool canRemove() const;
    bool canDelete() const;
    // The dialogs' confirm buttons, with the counts as they are now.
    QString removeConfirmTitle() const;
    QString deleteConfirmTitle() const;

    bool showDeleteConfirmation() const { return m_showDeleteConfirmation; }
    bool showRemoveFromPelloraConfirmation() const { return m_showRemoveConfirmation; }
    // Escape and Ctrl+W close the window, except while a confirmation dialog
    // (where Escape is Cancel) is shown.
    bool closesOnKeys() const { return !m_showDeleteConfirmation && !m_showRemoveConfirmation; }

    // Selection by the desktop's usual gestures. `modifiers` is a
    // Qt::KeyboardModifiers value: Ctrl toggles a row, Shift selects the range
    // from the anchor row, both add the range; a plain click selects one row.
    Q_INVOKABLE void clickRow(int row, int modifiers);
    // Up or down by `delta` rows from the current row; with Shift the range
    // from the anchor grows or shrinks, else the new row alone is selected.
    Q_INVOKABLE void moveCurrent(int delta, int modifiers);
    Q_INVOKABLE void selectAll();
    int currentRow() const;

    // Moves the rows' relative times on while it runs (the window runs it
    // while shown).
    RelativeTimeClock *clock() { return &m_clock; }

    // Toolbar buttons and dialog buttons. A press of a disabled button does nothing.
    Q_INVOKABLE void pressSave();
    Q_INVOKABLE void pressRemove();
    Q_INVOKABLE void pressDelete();
    Q_INVOKABLE void confirmRemove();
    Q_INVOKABLE void cancelRemove();
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void cancelDelete();

    // The three actions, on the current selection.
    void saveSelectedToPellora();
    void removeSelectedFromPellora();
    void deleteSelectedEntries();

    // Reads the store again and updates the rows; runs on every store change.
    void reload();
    // Drops one id from the selection (a deletion task's last step).
    void deselect(const QUuid &id);

signals:
    void entriesChanged();
    // The selection, a status, or the account changed: the button rules and
    // the dialog counts may have moved.
    void stateChanged();
    void showDeleteConfirmationChanged();
    void showRemoveFromPelloraConfirmationChanged();
    void currentRowChanged();
    void closesOnKeysChanged();

private:
    ModelContext &context() const;
    int rowOf(const QUuid &id) const;
    void setShowDeleteConfirmation(bool shown);
    void setShowRemoveConfirmation(bool shown);
    void selectRange(int from, int to, bool add);
    void selectionChanged();

    AppState &m_appState;
    RelativeTimeClock m_clock;
    std::shared_ptr<ModelContainer> m_container;
    std::shared_ptr<PelloraService> m_pelloraService;
    EntryList m_entries;
    QSet<QUuid> m_selected;
    std::optional<QUuid> m_anchor;
    std::optional<QUuid> m_current;
    bool m_showDeleteConfirmation = false;
    bool m_showRemoveConfirmation = false;
};
