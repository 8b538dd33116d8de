// The three actions of the history window against the local stand-in for the
// Pellora service: what each sends, the statuses each leaves in the store, and
// tasks that finish after the window has gone.
#include "HistoryFixture.h"

#include <QJsonDocument>
#include <QJsonObject>

using namespace std::chrono_literals;
using testsupport::waitUntil;
using Reply = FakePelloraServer::Reply;
using Stored = std::pair<QString, std::optional<QString>>;

namespace {

// Adds readers for the status and note id of one entry, a settle check, and a reply that carries a
// note id.
class HistorySyncTest : public HistoryFixture {
public:
    // Each call reads the whole store again; an unknown key gives an empty status and no note id.
    QString status(const std::string &key) { return stored()[key].first; }
    std::optional<QString> noteId(const std::string &key) { return stored()[key].second; }

    // Waits until the store shows no entry "saving" and the main context has nothing pending.
    bool settled()
    {
        // Returns false if, after 30 seconds, the main context still has unsaved changes or any
        // stored entry still reads saving.
        return waitUntil(
            [&] {
                if (container->mainContext().hasChanges())
                    return false;
                for (const auto &[key, value] : stored()) {
                    if (value.first == QStringLiteral("saving"))
                        return false;
                }
                return true;
            },
            30s);
    }

    static Reply noteReply(const char *noteId)
    {
        // The note id is spliced into the JSON without escaping, so callers pass plain ids.
        return Reply::json(200, QByteArray(R"({"noteId":")") + noteId + "\"}");
    }
};

QString bodyValue(const FakePelloraServer::Request &request, const char *name)
{
    // Gives an empty string when the body is not a JSON object or the field is missing or is not a
    // string.
    return QJsonDocument::fromJson(request.body).object().value(QLatin1String(name)).toString();
}

} // namespace

// Three uploads strictly one after another, newest first; the second fails
// and the others are still saved.
TEST_F(HistorySyncTest, SaveUploadsOneAfterAnotherAndMarksEachOutcome)
{
    add("first", 10);
    add("second", 20);
    add("third", 30);
    add("not selected", 40);
    auto view = makeView();
    // The selection is given out of order, yet uploads follow the list's order, newest first:
    // first, second, third.
    view->setSelectedEntries(idsOf({"third", "first", "second"}));
    // Each request now waits at the server until release.
    server->holdReplies(true);
    view->pressSave();

    // At once: all three "saving", in neither filter, the button disabled.
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(view->index(row).data(HistoryView::StatusRole).toString(), QStringLiteral("saving")) << row;
        EXPECT_TRUE(view->index(row).data(HistoryView::BusyRole).toBool()) << row;
    }
    EXPECT_FALSE(view->canSave());
    EXPECT_TRUE(view->selectedUnsavedEntries().empty());
    view->pressSave(); // a second press uploads nothing twice

    const std::vector<Reply> replies = {noteReply("n-1"), Reply::json(500, "{}"), noteReply("n-3")};
    // For request i, wait until it arrives, then spin for 50 ms to show that no next request
    // follows it early. Answer it with replies[i] and hold again, so the next request waits too.
    // This gives first n-1, second a 500 and third n-3.
    for (size_t i = 0; i < replies.size(); ++i) {
        ASSERT_TRUE(waitUntil([&] { return requests("POST").size() == qsizetype(i + 1); }, 30s));
        testsupport::spin(50ms);
        EXPECT_EQ(requests("POST").size(), qsizetype(i + 1)) << "the next upload waits for the previous one";
        server->setReply("POST", kNotes, replies[i]);
        server->release();
        server->holdReplies(true);
    }
    ASSERT_TRUE(settled());
    const auto posts = requests("POST");
    ASSERT_EQ(posts.size(), 3);
    EXPECT_EQ(bodyValue(posts[0], "text"), QStringLiteral("first"));
    EXPECT_EQ(bodyValue(posts[1], "text"), QStringLiteral("second"));
    EXPECT_EQ(bodyValue(posts[2], "text"), QStringLiteral("third"));

    auto now = stored();
    EXPECT_EQ(now["first"], Stored(QStringLiteral("saved"), QStringLiteral("n-1")));
    EXPECT_EQ(now["second"], Stored(QStringLiteral("failed"), std::nullopt));
    EXPECT_EQ(now["third"], Stored(QStringLiteral("saved"), QStringLiteral("n-3")));
    EXPECT_EQ(now["not selected"], Stored(QStringLiteral("unsaved"), std::nullopt));
    EXPECT_EQ(view->selectedCount(), 3) << "save leaves the selection";
    // The failed entry is not counted as unsaved, so saving stays disabled.
    EXPECT_FALSE(view->canSave()) << "a failed entry is not offered again";
    EXPECT_TRUE(view->canRemove());
}

TEST_F(HistorySyncTest, SaveFailuresMarkEntriesFailed)
{
    struct Case {
        const char *label;
        std::function<void(HistorySyncTest &)> arrange;
        int expectedRequests;
    };
    const std::vector<Case> cases = {
        {"server error", [](HistorySyncTest &t) { t.server->setReply("POST", kNotes, Reply::json(500, "{}")); }, 2},
        {"status 201", [](HistorySyncTest &t) { t.server->setReply("POST", kNotes, Reply::json(201, R"({"noteId":"x"})")); }, 2},
        {"unreachable", [](HistorySyncTest &t) { t.server.reset(); }, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Defining TestBody makes the fixture constructible here; SetUp and TearDown are called by
        // hand.
        struct Run : HistorySyncTest {
            void TestBody() override {}
        } run;
        run.SetUp();
        run.add("a", 10);
        run.add("b", 20);
        c.arrange(run);
        auto view = run.makeView();
        view->selectAll();
        view->pressSave();
        ASSERT_TRUE(run.settled());
        EXPECT_EQ(run.stored()["a"], Stored(QStringLiteral("failed"), std::nullopt));
        EXPECT_EQ(run.stored()["b"], Stored(QStringLiteral("failed"), std::nullopt));
        // The unreachable case passes -1, which skips the request count because there is no server
        // left to ask.
        if (c.expectedRequests >= 0)
            EXPECT_EQ(run.requests("POST").size(), c.expectedRequests);
        run.TearDown();
    }
}

// The account goes away after the first upload was sent: the uploads not
// yet made fail (notConnected counts as a failure here) without a request.
TEST_F(HistorySyncTest, DisconnectDuringSaveFailsTheRest)
{
    // a is the newest, so its upload is sent first.
    add("a", 10);
    add("b", 20);
    add("c", 30);
    server->setReply("POST", kNotes, noteReply("n-a"));
    server->holdReplies(true);
    auto view = makeView();
    view->selectAll();
    view->pressSave();
    ASSERT_TRUE(waitUntil([&] { return requests("POST").size() == 1; }, 30s));
    // The disconnect falls between sending a's request and receiving its answer: a still ends
    // saved, while b and c fail without any request.
    account->disconnect();
    server->release();
    ASSERT_TRUE(settled());
    auto now = stored();
    EXPECT_EQ(now["a"], Stored(QStringLiteral("saved"), QStringLiteral("n-a")));
    EXPECT_EQ(now["b"], Stored(QStringLiteral("failed"), std::nullopt));
    EXPECT_EQ(now["c"], Stored(QStringLiteral("failed"), std::nullopt));
    EXPECT_EQ(requests("POST").size(), 1);
}

TEST_F(HistorySyncTest, RemoveDeletesNotesAllAtOnceAndKeepsEntries)
{
    add("ok1", 10, QStringLiteral("saved"), QStringLiteral("n-1"));
    add("ok2", 20, QStringLiteral("saved"), QStringLiteral("n-2"));
    add("no note", 30, QStringLiteral("saved"));
    add("unsaved", 40);
    add("refused", 50, QStringLiteral("saved"), QStringLiteral("n-r"));
    auto view = makeView();
    view->setSelectedEntries(idsOf({"ok1", "ok2", "no note", "unsaved"}));
    view->pressRemove();
    // The title counts the three saved entries, the one without a note id included, and leaves out
    // the unsaved entry.
    ASSERT_TRUE(view->showRemoveFromPelloraConfirmation());
    EXPECT_EQ(view->removeConfirmTitle(), QStringLiteral("Remove 3 Note(s)"));

    server->setReply("DELETE", kNotes, Reply::json(200, "{}"));
    server->holdReplies(true);
    view->confirmRemove();
    EXPECT_FALSE(view->showRemoveFromPelloraConfirmation());
    EXPECT_TRUE(view->index(0).data(HistoryView::BusyRole).toBool());
    EXPECT_TRUE(view->index(1).data(HistoryView::BusyRole).toBool());
    EXPECT_FALSE(view->canRemove()) << "entries under way leave the filter";
    // Both requests must arrive while replies are held, which shows that removals are sent
    // together, not one after another.
    ASSERT_TRUE(waitUntil([&] { return requests("DELETE").size() == 2; }, 30s)) << "both requests before any reply";
    QStringList sent;
    for (const auto &r : requests("DELETE"))
        sent << bodyValue(r, "noteId");
    // Sorted because the two requests can arrive in either order.
    sent.sort();
    EXPECT_EQ(sent, QStringList({"n-1", "n-2"}));
    server->release();
    ASSERT_TRUE(settled());
    auto now = stored();
    EXPECT_EQ(now["ok1"], Stored(QStringLiteral("unsaved"), std::nullopt));
    EXPECT_EQ(now["ok2"], Stored(QStringLiteral("unsaved"), std::nullopt));
    // The entry without a note id sends nothing and settles the same way as the removed ones.
    EXPECT_EQ(now["no note"], Stored(QStringLiteral("unsaved"), std::nullopt))
        << "a saved entry without a note id settles as unsaved";
    EXPECT_EQ(now["unsaved"], Stored(QStringLiteral("unsaved"), std::nullopt));
    // Removal clears notes but keeps all five entries in the list.
    EXPECT_EQ(view->rowCount(), 5);
    EXPECT_EQ(view->selectedCount(), 4) << "remove leaves the selection";
    EXPECT_TRUE(view->canSave()) << "removed entries can be saved again";

    // A refused removal puts the entry back as it was.
    server->setReply("DELETE", kNotes, Reply::json(500, "{}"));
    server->clearRequests();
    view->setSelectedEntries(idsOf({"refused"}));
    view->pressRemove();
    view->confirmRemove();
    ASSERT_TRUE(settled());
    EXPECT_EQ(requests("DELETE").size(), 1);
    // The refused entry keeps both its status and its note id.
    EXPECT_EQ(stored()["refused"], Stored(QStringLiteral("saved"), QStringLiteral("n-r")));
    EXPECT_TRUE(view->canRemove()) << "the user can try again";
}

TEST_F(HistorySyncTest, DeleteRemovesLocalEntriesAtOnceAndSavedOnesAfterTheirRequest)
{
    add("unsaved", 10);
    add("failed", 20, QStringLiteral("failed"));
    add("saving", 30, QStringLiteral("saving"));
    add("odd", 40, QStringLiteral("uploaded"));
    add("saved no note", 50, QStringLiteral("saved"));
    add("saved", 60, QStringLiteral("saved"), QStringLiteral("n-ok"));
    add("kept", 70);
    auto view = makeView();
    // The seven ids include gone, which matches no entry; the title below counts it too.
    view->setSelectedEntries(idsOf({"unsaved", "failed", "saving", "odd", "saved no note", "saved", "gone"}));
    view->pressDelete();
    ASSERT_TRUE(view->showDeleteConfirmation());
    EXPECT_EQ(view->deleteConfirmTitle(), QStringLiteral("Delete 7 Dictation(s)"));

    server->setReply("DELETE", kNotes, Reply::json(200, "{}"));
    server->holdReplies(true);
    view->confirmDelete();
    EXPECT_FALSE(view->showDeleteConfirmation());
    // At once: only the saved entry with a note id is left, spinning and selected.
    ASSERT_EQ(view->rowCount(), 2);
    EXPECT_EQ(view->index(0).data(HistoryView::PreviewRole).toString(), QStringLiteral("saved"));
    EXPECT_TRUE(view->index(0).data(HistoryView::BusyRole).toBool());
    EXPECT_TRUE(view->index(0).data(HistoryView::SelectedRole).toBool());
    EXPECT_EQ(view->selectedCount(), 2) << "the saved entry and the id that matched nothing";
    // The main context must finish writing before the store can show the two remaining entries.
    ASSERT_TRUE(waitUntil([&] { return !container->mainContext().hasChanges(); }));
    EXPECT_EQ(stored().size(), 2u) << "the immediate deletions reached the store";

    ASSERT_TRUE(waitUntil([&] { return requests("DELETE").size() == 1; }, 30s));
    EXPECT_EQ(bodyValue(requests("DELETE")[0], "noteId"), QStringLiteral("n-ok"));
    server->release();
    // The saved entry is deleted only after its request is answered.
    ASSERT_TRUE(waitUntil([&] { return view->rowCount() == 1; }, 30s));
    EXPECT_EQ(view->index(0).data(HistoryView::PreviewRole).toString(), QStringLiteral("kept"));
    EXPECT_EQ(view->selectedCount(), 1) << "only the id that matched nothing stays selected";
    EXPECT_EQ(stored().size(), 1u);
}

TEST_F(HistorySyncTest, FailedServerDeleteIsLoggedAndTheEntryDeletedAnyway)
{
    struct Case {
        const char *label;
        std::function<void(HistorySyncTest &)> arrange;
        const char *line; // expected log line; empty for none
    };
    const std::vector<Case> cases = {
        {"server error", [](HistorySyncTest &t) { t.server->setReply("DELETE", kNotes, Reply::json(500, "{}")); },
         "[HistoryView] server delete failed for n-1: serverError\n"},
        {"success", [](HistorySyncTest &t) { t.server->setReply("DELETE", kNotes, Reply::json(200, "{}")); }, ""},
        {"disconnected", [](HistorySyncTest &t) { t.account->disconnect(); },
         "[HistoryView] server delete failed for n-1: notConnected\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        struct Run : HistorySyncTest {
            void TestBody() override {}
        } run;
        run.SetUp();
        run.add("saved", 10, QStringLiteral("saved"), QStringLiteral("n-1"));
        c.arrange(run);
        auto view = run.makeView();
        view->selectAll();
        // Captures standard output from here on, so only the delete's own output is compared.
        testsupport::StdoutCapture out;
        // Called directly, without the confirmation dialog.
        view->deleteSelectedEntries();
        ASSERT_TRUE(waitUntil([&] { return run.stored().empty(); }, 30s));
        EXPECT_EQ(out.text(), QString::fromUtf8(c.line));
        EXPECT_EQ(view->rowCount(), 0);
        EXPECT_EQ(view->selectedCount(), 0);
        run.TearDown();
    }
}

TEST_F(HistorySyncTest, WithoutAnAccountServiceNothingIsSent)
{
    add("saved", 10, QStringLiteral("saved"), QStringLiteral("n-1"));
    add("to delete", 20, QStringLiteral("saved"), QStringLiteral("n-2"));
    add("unsaved", 30);
    auto view = makeView(false);
    view->setSelectedEntries(idsOf({"unsaved"}));
    view->saveSelectedToPellora();
    // Row 2 is the oldest entry, unsaved; with no account service, saving leaves its status
    // unchanged.
    EXPECT_EQ(view->index(2).data(HistoryView::StatusRole).toString(), QStringLiteral("unsaved"));

    view->setSelectedEntries(idsOf({"saved"}));
    // Without a service, removal still clears the note id locally and marks the entry unsaved.
    view->removeSelectedFromPellora();
    view->setSelectedEntries(idsOf({"to delete"}));
    view->deleteSelectedEntries();
    ASSERT_TRUE(settled());
    auto now = stored();
    // Deletion happened locally, yet the check below shows no request was made.
    EXPECT_EQ(now.size(), 2u);
    EXPECT_EQ(now["saved"], Stored(QStringLiteral("unsaved"), std::nullopt));
    EXPECT_EQ(now["unsaved"], Stored(QStringLiteral("unsaved"), std::nullopt));
    EXPECT_TRUE(server->requests().isEmpty());
}

// The window closes while its tasks wait for the service: they still finish
// and reach the store.
TEST_F(HistorySyncTest, TasksFinishAfterTheWindowIsGone)
{
    add("to save", 10);
    add("to remove", 20, QStringLiteral("saved"), QStringLiteral("n-r"));
    add("to delete", 30, QStringLiteral("saved"), QStringLiteral("n-d"));
    server->setReply("POST", kNotes, noteReply("n-s"));
    server->setReply("DELETE", kNotes, Reply::json(200, "{}"));
    server->holdReplies(true);
    {
        auto view = makeView();
        view->setSelectedEntries(idsOf({"to save"}));
        view->pressSave();
        view->setSelectedEntries(idsOf({"to remove"}));
        view->removeSelectedFromPellora();
        view->setSelectedEntries(idsOf({"to delete"}));
        view->deleteSelectedEntries();
    }
    ASSERT_TRUE(waitUntil([&] { return server->requests().size() == 3; }, 30s));
    server->release();
    ASSERT_TRUE(settled());
    auto now = stored();
    // The deleted entry is gone, the saved one has the note id from the reply, and the removed one
    // is unsaved.
    EXPECT_EQ(now.size(), 2u);
    EXPECT_EQ(now["to save"], Stored(QStringLiteral("saved"), QStringLiteral("n-s")));
    EXPECT_EQ(now["to remove"], Stored(QStringLiteral("unsaved"), std::nullopt));
}
