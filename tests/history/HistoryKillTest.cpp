// The actions' deletions and status writes are in the store file the moment
// they are made: a process killed right after an action leaves them there.
#include "HistoryFixture.h"

#include <QFileInfo>
#include <QProcess>

#include <algorithm>

#include <csignal>

using namespace std::chrono_literals;
using Stored = std::pair<QString, std::optional<QString>>;

namespace {
// An empty subclass, so these tests run under a suite name of their own.
class HistoryKillTest : public HistoryFixture {};

// A file that cannot be opened reads as empty bytes.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

// Each case runs the action in a child process that is expected to print one line, committed, and
// then end by SIGKILL; the store file is then reopened to see what it kept.
TEST_F(HistoryKillTest, WritesSurviveAKillRightAfterTheAction)
{
    struct Case {
        const char *action;
        std::vector<std::string> selection;
        bool withAccount;
        std::map<std::string, Stored> expected;
    };
    const Stored unsaved{QStringLiteral("unsaved"), std::nullopt};
    // Delete without an account removes u and s outright and leaves only f; remove without an
    // account turns s into unsaved with no note id; save with an account marks u saved with the
    // note id from the reply, and the others stay as they were.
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
    // The save case expects this reply's note id, n-new, on entry u.
    server->setReply("POST", kNotes, FakePelloraServer::Reply::json(200, R"({"noteId":"n-new"})"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        // A fresh store file for each action.
        container.reset();
        // The container is released just before the file is removed, so each case starts from an
        // empty store with the same three entries.
        QFile::remove(dir.filePath(QStringLiteral("history.store")));
        container = ModelContainer::open(dir.filePath(QStringLiteral("history.store")));
        ASSERT_TRUE(container);
        add("u", 10);
        add("s", 20, QStringLiteral("saved"), QStringLiteral("n-s"));
        add("f", 30, QStringLiteral("failed"));

        // The arguments are the store path and the action, then the server URL and key when the
        // case has an account, then the selected ids.
        QStringList args{dir.filePath(QStringLiteral("history.store")), QString::fromUtf8(c.action)};
        if (c.withAccount)
            args << QStringLiteral("--account") << server->url().toString() << QStringLiteral("sk-history-test");
        // idsOf returns a set, so the helper gets the ids in no fixed order.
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
        // A new container sees only what reached the file before the kill.
        container = ModelContainer::open(dir.filePath(QStringLiteral("history.store")));
        ASSERT_TRUE(container);
        // The whole map is compared, so a deleted entry must be absent rather than merely changed.
        EXPECT_EQ(stored(), c.expected);
    }
}

// A process killed while the service has not answered leaves its entries
// "saving"; the next process that opens the store settles them before any view
// reads them, and a later open, with nothing to settle, writes nothing.
TEST_F(HistoryKillTest, EntriesLeftSavingByAKilledProcessAreSettledAtTheNextOpen)
{
    struct Case {
        const char *action;
        std::vector<std::string> selection;
        QByteArray method; // of the request that never gets an answer
        std::vector<std::string> saving; // what the killed process left "saving"
        QString logLine;
        QStringList listed; // what the next process's history window shows
    };
    // Save leaves u and u2 saving, and the log reports both as failed. Remove leaves s saving, and
    // s is settled back to saved with n-s. Delete removes u at once and leaves only s saving,
    // which is likewise settled back to saved.
    const std::vector<Case> cases = {
        {"save",
         {"u", "u2"},
         "POST",
         {"u", "u2"},
         QStringLiteral("[ModelContainer] settled 2 entries left saving by an earlier run: 2 failed, 0 saved\n"),
         {"u|failed|-", "u2|failed|-", "s|saved|n-s", "f|failed|-"}},
        {"remove",
         {"s"},
         "DELETE",
         {"s"},
         QStringLiteral("[ModelContainer] settled 1 entry left saving by an earlier run: 0 failed, 1 saved\n"),
         {"u|unsaved|-", "u2|unsaved|-", "s|saved|n-s", "f|failed|-"}},
        {"delete",
         {"u", "s"},
         "DELETE",
         {"s"},
         QStringLiteral("[ModelContainer] settled 1 entry left saving by an earlier run: 0 failed, 1 saved\n"),
         {"u2|unsaved|-", "s|saved|n-s", "f|failed|-"}},
    };
    const QString storePath = dir.filePath(QStringLiteral("history.store"));
    // Silent replies never answer, so the helper stays blocked inside its request until it is
    // killed.
    server->setReply("POST", kNotes, FakePelloraServer::Reply{FakePelloraServer::Reply::Kind::silent, 0, {}, {}, 0});
    server->setReply("DELETE", kNotes, FakePelloraServer::Reply{FakePelloraServer::Reply::Kind::silent, 0, {}, {}, 0});
    // Runs the helper's list action. Leading lines that begin with '[' are collected as the log
    // and the rest are returned as listed rows of text|status|note id, with '-' for no id.
    const auto list = [&](QString *log) {
        QProcess lister;
        lister.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        lister.start(QStringLiteral(HISTORY_ACTOR), {storePath, QStringLiteral("list")});
        EXPECT_TRUE(testsupport::waitUntil([&] { return lister.state() == QProcess::NotRunning; }, 60s));
        EXPECT_EQ(lister.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(lister.exitCode(), 0);
        QStringList lines = QString::fromUtf8(lister.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        *log = QString();
        // Log lines are read only at the top; the first line without a bracket ends the log.
        while (!lines.isEmpty() && lines.first().startsWith(QLatin1Char('[')))
            *log += lines.takeFirst() + QLatin1Char('\n');
        return lines;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        container.reset();
        QFile::remove(storePath);
        container = ModelContainer::open(storePath);
        ASSERT_TRUE(container);
        add("u", 10);
        add("u2", 15);
        add("s", 20, QStringLiteral("saved"), QStringLiteral("n-s"));
        add("f", 30, QStringLiteral("failed"));
        // Cleared so the wait below sees only this case's request.
        server->clearRequests();

        QStringList args{storePath, QString::fromUtf8(c.action), QStringLiteral("--account"), server->url().toString(),
                         QStringLiteral("sk-history-test")};
        for (const QUuid &id : idsOf(c.selection))
            args << id.toString(QUuid::WithoutBraces);
        QProcess actor;
        actor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        actor.start(QStringLiteral(HISTORY_ACTOR), args);
        // Killed once its request hangs at the service and its marks are stored.
        const bool hanging = testsupport::waitUntil(
            [&] {
                if (requests(c.method).isEmpty())
                    return false;
                // This read goes through the test's own container, which stays open until the
                // kill.
                const auto now = stored();
                return std::all_of(c.saving.begin(), c.saving.end(), [&](const std::string &key) {
                    return now.count(key) && now.at(key).first == QStringLiteral("saving");
                });
            },
            60s);
        actor.kill();
        ASSERT_TRUE(testsupport::waitUntil([&] { return actor.state() == QProcess::NotRunning; }, 60s));
        ASSERT_TRUE(hanging);
        EXPECT_EQ(actor.exitStatus(), QProcess::CrashExit);

        container.reset(); // the next launch has the store to itself
        QString log;
        // Joined strings are compared so that a mismatch prints the whole listing.
        EXPECT_EQ(list(&log).join('\n').toStdString(), c.listed.join('\n').toStdString());
        EXPECT_EQ(log.toStdString(), c.logLine.toStdString());

        // Nothing left to settle: the store file is not touched.
        const QByteArray before = fileBytes(storePath);
        // Bytes and modification time are both kept, so a rewrite of identical content would still
        // show up.
        const QDateTime modified = QFileInfo(storePath).lastModified();
        EXPECT_EQ(list(&log).join('\n').toStdString(), c.listed.join('\n').toStdString());
        EXPECT_EQ(log.toStdString(), "");
        EXPECT_EQ(fileBytes(storePath), before);
        EXPECT_EQ(QFileInfo(storePath).lastModified(), modified);
    }
}
