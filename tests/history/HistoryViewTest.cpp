// The history window's model: the button rules and dialog counts over
// selections and statuses, the selection gestures, and a list that follows the
// store whoever changes it.
#include "HistoryFixture.h"
#include "HistoryRow.h"
#include "PipelineSupport.h"

#include <QSignalSpy>

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

using Texts = std::vector<std::string>;

// Raw texts in the order the list gives them.
Texts texts(const HistoryView::EntryList &entries)
{
    Texts found;
    for (const auto &e : entries)
        found.push_back(e->rawText().toStdString());
    return found;
}

Texts listed(const HistoryView &view)
{
    return texts(view.entries());
}

class HistoryViewTest : public HistoryFixture {};

} // namespace

// Nine entries, newest first, with one of each status and a capitalised status word that matches
// no known status.
TEST_F(HistoryViewTest, ButtonRulesAndDialogCountsFollowTheSelection)
{
    // Newest first: s1 is the newest entry.
    add("s1", 10, QStringLiteral("saved"), QStringLiteral("n-1"));
    add("u1", 20);
    add("s2", 30, QStringLiteral("saved"), QStringLiteral("n-2"));
    add("u2", 40);
    add("u3", 50);
    add("failed", 60, QStringLiteral("failed"));
    add("saving", 70, QStringLiteral("saving"));
    add("odd", 80, QStringLiteral("Saved"));
    add("saving2", 90, QStringLiteral("saving"));

    struct Case {
        const char *label;
        std::vector<std::string> selection; // unknown keys are ids that match no entry
        bool withService;
        bool save, remove, del;
        Texts unsaved, saved;
        const char *removeTitle, *deleteTitle;
    };
    // Save needs a service and at least one selected unsaved entry; remove needs a selected saved
    // entry whatever the service; delete needs any selected id. The remove title counts saved
    // entries, while the delete title counts every selected id, vanished ones included. Failed and
    // saving entries fall in neither list, and both lists keep the list's order, not the order of
    // selection.
    const std::vector<Case> cases = {
        {"nothing selected", {}, true, false, false, false, {}, {}, "Remove 0 Note(s)", "Delete 0 Dictation(s)"},
        {"only failed", {"failed"}, true, false, false, true, {}, {}, "Remove 0 Note(s)", "Delete 1 Dictation(s)"},
        {"only saving", {"saving", "saving2"}, true, false, false, true, {}, {}, "Remove 0 Note(s)",
         "Delete 2 Dictation(s)"},
        {"unknown status text counts as unsaved", {"odd"}, true, true, false, true, {"odd"}, {}, "Remove 0 Note(s)",
         "Delete 1 Dictation(s)"},
        {"2 saved and 3 unsaved", {"u3", "s2", "u1", "s1", "u2"}, true, true, true, true, {"u1", "u2", "u3"},
         {"s1", "s2"}, "Remove 2 Note(s)", "Delete 5 Dictation(s)"},
        {"vanished ids count for delete only", {"gone-1", "gone-2", "u1", "s1"}, true, true, true, true, {"u1"},
         {"s1"}, "Remove 1 Note(s)", "Delete 4 Dictation(s)"},
        {"only vanished ids", {"gone-1", "gone-2"}, true, false, false, true, {}, {}, "Remove 0 Note(s)",
         "Delete 2 Dictation(s)"},
        {"no account service", {"u1", "s1"}, false, false, true, true, {"u1"}, {"s1"}, "Remove 1 Note(s)",
         "Delete 2 Dictation(s)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        auto view = makeView(c.withService);
        view->setSelectedEntries(idsOf(c.selection));
        EXPECT_EQ(view->canSave(), c.save);
        EXPECT_EQ(view->canRemove(), c.remove);
        EXPECT_EQ(view->canDelete(), c.del);
        EXPECT_EQ(texts(view->selectedUnsavedEntries()), c.unsaved);
        EXPECT_EQ(texts(view->selectedSavedEntries()), c.saved);
        EXPECT_EQ(view->removeConfirmTitle(), QString::fromUtf8(c.removeTitle));
        EXPECT_EQ(view->deleteConfirmTitle(), QString::fromUtf8(c.deleteTitle));

        // A disabled button opens no dialog; an enabled one does, and either
        // dialog button closes it.
        view->pressRemove();
        EXPECT_EQ(view->showRemoveFromPelloraConfirmation(), c.remove);
        view->cancelRemove();
        EXPECT_FALSE(view->showRemoveFromPelloraConfirmation());
        view->pressDelete();
        EXPECT_EQ(view->showDeleteConfirmation(), c.del);
        view->cancelDelete();
        EXPECT_FALSE(view->showDeleteConfirmation());
    }
    EXPECT_EQ(stored().size(), 9u) << "cancelled dialogs change nothing";
}

TEST_F(HistoryViewTest, SaveButtonFollowsTheAccountWhileOpen)
{
    add("u1", 10);
    add("s1", 20, QStringLiteral("saved"), QStringLiteral("n-1"));
    auto view = makeView();
    view->setSelectedEntries(idsOf({"u1", "s1"}));
    ASSERT_TRUE(view->canSave());
    // The spy must exist before the disconnect so that it records the signal.
    QSignalSpy changed(view.get(), &HistoryView::stateChanged);
    account->disconnect();
    EXPECT_GE(changed.count(), 1);
    EXPECT_FALSE(view->canSave());
    EXPECT_TRUE(view->canRemove()) << "the account is not consulted for removal";
    EXPECT_TRUE(view->canDelete());
}

TEST_F(HistoryViewTest, RowsShowPreviewStatusAndAccessibilityLabel)
{
    // 90 characters, so the label shows the first 80 followed by an ellipsis.
    const QString longText = QString(90, QLatin1Char('w'));
    struct Case {
        const char *status;
        const char *word;
        HistoryRow::Indicator indicator;
        const char *symbol;
    };
    // Unknown or empty status text reads as unsaved and shows no indicator; only saved and failed
    // have a symbol.
    const std::vector<Case> cases = {
        {"unsaved", "unsaved", HistoryRow::Indicator::none, ""},
        {"saving", "saving", HistoryRow::Indicator::spinner, ""},
        {"saved", "saved", HistoryRow::Indicator::saved, "checkmark.circle.fill"},
        {"failed", "failed", HistoryRow::Indicator::failed, "exclamationmark.circle.fill"},
        {"uploaded", "unsaved", HistoryRow::Indicator::none, ""},
        {"", "unsaved", HistoryRow::Indicator::none, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        auto entry = std::make_shared<DictationEntry>(QUuid::createUuid(), longText, std::nullopt,
                                                      QDateTime::currentDateTimeUtc(), QString::fromUtf8(c.status),
                                                      QStringLiteral("n"));
        const HistoryRow row(entry);
        EXPECT_EQ(row.indicator(), c.indicator);
        EXPECT_EQ(HistoryRow::indicatorSymbol(row.indicator()), QString::fromUtf8(c.symbol));
        EXPECT_EQ(row.accessibilityLabel(QStringLiteral("2 min. ago")),
                  QStringLiteral("2 min. ago, ") + QString(80, QLatin1Char('w')) + QStringLiteral("..., ")
                      + QString::fromUtf8(c.word));
    }

    add("one", 5, QStringLiteral("failed"));
    auto view = makeView();
    const QModelIndex first = view->index(0);
    EXPECT_EQ(first.data(HistoryView::PreviewRole).toString(), QStringLiteral("one"));
    EXPECT_EQ(first.data(HistoryView::StatusRole).toString(), QStringLiteral("failed"));
    EXPECT_EQ(first.data(HistoryView::IndicatorSymbolRole).toString(), QStringLiteral("exclamationmark.circle.fill"));
    EXPECT_FALSE(first.data(HistoryView::BusyRole).toBool());
    EXPECT_EQ(first.data(HistoryView::IdRole).toString(), ids["one"].toString(QUuid::WithoutBraces));
}

TEST_F(HistoryViewTest, SelectionByClicksKeysAndSelectAll)
{
    // Ages 10 to 60 seconds, so e0 is in row 0 and e5 in row 5.
    for (int i = 0; i < 6; ++i)
        add("e" + std::to_string(i), 10 * (i + 1)); // e0 newest, row 0
    auto view = makeView();
    auto rows = [&] {
        QList<int> found;
        for (int r = 0; r < view->rowCount(); ++r) {
            if (view->index(r).data(HistoryView::SelectedRole).toBool())
                found << r;
        }
        return found;
    };
    const int ctrl = Qt::ControlModifier, shift = Qt::ShiftModifier, none = Qt::NoModifier;

    // Trace: row 1; ctrl adds 3; ctrl on 1 removes it but makes 1 the anchor; shift to 5 selects 1
    // through 5, replacing what was there; shift to 4 shrinks that to 1 through 4. Then a plain
    // click on 0, ctrl on 5, and ctrl+shift on 3, which adds 3 through 5 to {0, 5}.
    view->clickRow(1, none);
    EXPECT_EQ(rows(), QList<int>({1}));
    view->clickRow(3, ctrl);
    EXPECT_EQ(rows(), QList<int>({1, 3}));
    view->clickRow(1, ctrl);
    EXPECT_EQ(rows(), QList<int>({3})) << "ctrl toggles";
    view->clickRow(5, shift);
    EXPECT_EQ(rows(), QList<int>({1, 2, 3, 4, 5})) << "shift: range from the anchor, the last ctrl-clicked row";
    view->clickRow(4, shift);
    EXPECT_EQ(rows(), QList<int>({1, 2, 3, 4})) << "a new shift-click replaces the range";
    view->clickRow(0, none);
    view->clickRow(5, ctrl);
    view->clickRow(3, ctrl | shift);
    EXPECT_EQ(rows(), QList<int>({0, 3, 4, 5})) << "ctrl+shift adds the range";
    // The current row moves 2, 3, 4, extending the range; a plain move back to 3 selects only 3.
    view->clickRow(2, none);
    view->moveCurrent(+1, shift);
    view->moveCurrent(+1, shift);
    EXPECT_EQ(rows(), QList<int>({2, 3, 4}));
    view->moveCurrent(-1, none);
    EXPECT_EQ(rows(), QList<int>({3}));
    EXPECT_EQ(view->currentRow(), 3);
    view->moveCurrent(+10, none);
    EXPECT_EQ(view->currentRow(), 5) << "stops at the last row";

    // selectAll replaces the selection, so the id that matched nothing is dropped and the count is
    // 6, not 7.
    view->setSelectedEntries(idsOf({"gone"}));
    view->selectAll();
    EXPECT_EQ(rows(), QList<int>({0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(view->selectedCount(), 6);
    view->clickRow(17, none);
    EXPECT_EQ(view->selectedCount(), 6) << "a row that does not exist changes nothing";
}

// The list follows the store: entries that another context (here the
// dictation pipeline itself) stores, changes or deletes show up at once.
TEST_F(HistoryViewTest, ListFollowsTheStoreWhileOpen)
{
    auto view = makeView();
    EXPECT_TRUE(view->isEmpty());
    EXPECT_EQ(view->rowCount(), 0);

    // The row appears without any wait, so a save through another context reaches the view
    // synchronously.
    add("older", 60);
    EXPECT_EQ(listed(*view), Texts({"older"}));
    EXPECT_FALSE(view->isEmpty());
    view->selectAll();

    // A dictation through the pipeline, on the same store container.
    struct Pipeline : PipelineHarness {
        void TestBody() override {}
    } pipeline;
    pipeline.container = container;
    pipeline.cleaner->answer = QStringLiteral("Cleaned.");
    pipeline.service = std::make_shared<TranscriptionService>(
        pipeline.state, pipeline.transcriber, std::make_shared<TextInjectionService>(&pipeline.state, pipeline.injector),
        std::make_shared<TextCleaningService>(pipeline.state, pipeline.cleaner));
    pipeline.service->modelContainer = container;
    // The stored raw text is the transcriber's answer, not the cleaner's.
    pipeline.transcriber->answers.push_back(Result<QString>::success(QStringLiteral("from the pipeline")));
    QSignalSpy inserted(view.get(), &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(view.get(), &QAbstractItemModel::modelReset);
    pipeline.dictate();
    ASSERT_TRUE(pipeline.waitIdle());
    ASSERT_EQ(listed(*view), Texts({"from the pipeline", "older"}));
    // One insertion and no reset, which is why the existing selection of older survives.
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted.first().at(1).toInt(), 0) << "inserted at the top";
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(view->selectedCount(), 1) << "the selection stays as it was";

    // Another context changes a status and deletes an entry.
    QSignalSpy dataChanged(view.get(), &QAbstractItemModel::dataChanged);
    {
        ModelContext other(container);
        auto entries = other.fetchNewestFirst();
        ASSERT_TRUE(entries);
        (*entries)[0]->setNoteId(QStringLiteral("n-9"));
        (*entries)[0]->setSyncStatus(SyncStatus::saved);
        ASSERT_TRUE(other.save());
    }
    EXPECT_GE(dataChanged.count(), 1);
    EXPECT_EQ(view->index(0).data(HistoryView::StatusRole).toString(), QStringLiteral("saved"));
    // idsOf({}) is empty, so the selection becomes just the newest entry, which now reads saved.
    view->setSelectedEntries(idsOf({}) + QSet<QUuid>{view->entries()[0]->id()});
    EXPECT_TRUE(view->canRemove()) << "the new status moved the entry into the filter";
    {
        ModelContext other(container);
        auto entries = other.fetchNewestFirst();
        // Entry 1 is older, the only entry selected by selectAll earlier.
        other.remove((*entries)[1]);
        ASSERT_TRUE(other.save());
    }
    EXPECT_EQ(listed(*view), Texts({"from the pipeline"}));
}
