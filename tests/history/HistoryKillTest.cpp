// The actions' deletions and status writes are in the store file the moment
// they are made: a process killed right after an action leaves them there.
#include "HistoryFixture.h"

#include <QProcess>

#include <csignal>

using namespace std::chrono_literals;
using Stored = std::pair<QString, std::optional<QString>>;

namespace {
class HistoryKillTest : public HistoryFixture {};
} // namespace

TEST_F(HistoryKillTest, WritesSurviveAKillRightAfterTheAction)
{
    struct Case {
        const char *action;
        std::vector<std::string> selection;
        bool withAccount;
        std::map<std::string, Stored> expected;
    };
    const Stored unsaved{QStringLiteral("unsaved"), std::nullopt};
    const std::vector<Case> cases = {
        {"delete", {"u", "s"}, false, {{"f", {QStringLiteral("failed"), std::nullopt}}}},
        {"remove", {"s"}, false, {{"u", unsaved}, {"s", unsaved}, {"f", {QStringLiteral("failed"), std::nullopt}}}},
        {"save",
         {"u"},
         true,
         {{"u", {QStringLiteral("saved"), QStringLiteral("n-new")}},
          {"s", {QStringLiteral("saved"), QStringLiteral("n-s")}},
          {"f", {QStringLiteral("failed"), std::nullopt}}}},
    };
    server->setReply("POST", kNotes, FakePelloraServer::Reply::json(200, R"({"noteId":"n-new"})"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        // A fresh store file for each action.
        container.reset();
        QFile::remove(dir.filePath(QStringLiteral("history.store")));
        container = ModelContainer::open(dir.filePath(QStringLiteral("history.store")));
        ASSERT_TRUE(container);
        add("u", 10);
        add("s", 20, QStringLiteral("saved"), QStringLiteral("n-s"));
        add("f", 30, QStringLiteral("failed"));

        QStringList args{dir.filePath(QStringLiteral("history.store")), QString::fromUtf8(c.action)};
        if (c.withAccount)
            args << QStringLiteral("--account") << server->url().toString() << QStringLiteral("sk-history-test");
        for (const QUuid &id : idsOf(c.selection))
            args << id.toString(QUuid::WithoutBraces);
        QProcess actor;
        actor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        actor.start(QStringLiteral(HISTORY_ACTOR), args);
        ASSERT_TRUE(testsupport::waitUntil([&] { return actor.state() == QProcess::NotRunning; }, 60s));
        EXPECT_EQ(actor.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(actor.exitCode(), SIGKILL);
        EXPECT_EQ(actor.readAllStandardOutput(), QByteArray("committed\n"));

        // Reopened from the file, as the next launch would.
        container.reset();
        container = ModelContainer::open(dir.filePath(QStringLiteral("history.store")));
        ASSERT_TRUE(container);
        EXPECT_EQ(stored(), c.expected);
    }
}
