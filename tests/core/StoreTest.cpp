/*
 * Exercises the history store: ModelContainer opens a store file, or a memory-only store, and each
 * ModelContext keeps its own inserts and removals until save() writes them and the container emits
 * storeChanged, after which other contexts see them. The tests cover newest-first order and
 * limits, visibility across contexts, full round trips after reopening, saves that fail and keep
 * their changes, a main context that saves without being asked, and files the store must refuse
 * without changing a byte, checked by comparing SHA-256 digests. DictationEntry tests cover
 * defaults, status parsing, display text and the 80-character preview cut.
 */
#include "DictationEntry.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "PelloraDedurevApp.h"
#include "TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Timestamps are seconds after one fixed base, so the argument alone sets the order: at(10) is
// older than at(20), which is older than at(30).
QDateTime at(int seconds)
{
    return QDateTime::fromSecsSinceEpoch(1'700'000'000 + seconds, Qt::UTC);
}

// No cleaned text; each call builds a distinct entry with its own new id.
std::shared_ptr<DictationEntry> entry(const QString &text, int seconds)
{
    return std::make_shared<DictationEntry>(text, std::nullopt, at(seconds));
}

QStringList rawTexts(const std::vector<std::shared_ptr<DictationEntry>> &entries)
{
    QStringList texts;
    for (const auto &e : entries)
        texts << e->rawText();
    return texts;
}

// Gives an empty array when the file cannot be opened. A SHA-256 digest is never empty, so a
// non-empty result shows the file existed and was readable.
QByteArray digest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

class StoreTest : public ::testing::Test {
protected:
    // A new temporary directory for each test. The history subdirectory inside it does not exist
    // yet, so tests that write the store file themselves must create it first.
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("history/default.store")); }
};

TEST_F(StoreTest, FetchesNewestFirstAndHonoursLimit)
{
    auto container = ModelContainer::open(path());
    ASSERT_TRUE(container);
    ModelContext context(container);
    // Inserted out of time order, so the result proves sorting by timestamp rather than by
    // insertion order.
    context.insert(entry(QStringLiteral("middle"), 20));
    context.insert(entry(QStringLiteral("oldest"), 10));
    context.insert(entry(QStringLiteral("newest"), 30));
    ASSERT_TRUE(context.save());

    auto all = context.fetchNewestFirst();
    ASSERT_TRUE(all);
    EXPECT_EQ(rawTexts(*all), (QStringList{"newest", "middle", "oldest"}));
    // A limit of 2 keeps the two newest entries and drops "oldest".
    auto two = context.fetchNewestFirst(2);
    EXPECT_EQ(rawTexts(*two), (QStringList{"newest", "middle"}));
}

TEST_F(StoreTest, ChangesReachOtherContextsOnlyOnSave)
{
    auto container = ModelContainer::open(path());
    ASSERT_TRUE(container);
    // Counts storeChanged emissions, which must stay at 0 until a save commits.
    QSignalSpy changed(container.get(), &ModelContainer::storeChanged);
    ModelContext writer(container);
    ModelContext reader(container);

    auto e = entry(QStringLiteral("hello"), 1);
    writer.insert(e);
    EXPECT_EQ(rawTexts(*writer.fetchNewestFirst()), QStringList{"hello"}); // own unsaved insert
    // The reader does not see the writer's unsaved insert.
    EXPECT_TRUE(reader.fetchNewestFirst()->empty());
    EXPECT_EQ(changed.count(), 0);

    ASSERT_TRUE(writer.save());
    EXPECT_EQ(changed.count(), 1);
    auto seen = reader.fetchNewestFirst();
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ((*seen)[0]->id(), e->id());
    // Same id, but a different object: each context builds its own object for a stored row.
    EXPECT_NE((*seen)[0].get(), e.get()); // each context has its own object

    // Edits to the object the writer already saved are written by the next writer.save(). A
    // context created afterwards reads them back from the store.
    e->setSyncStatus(SyncStatus::saved);
    e->setNoteId(QStringLiteral("note-7"));
    ASSERT_TRUE(writer.save());
    ModelContext fresh(container);
    auto updated = fresh.fetchNewestFirst();
    EXPECT_EQ((*updated)[0]->syncStatusRaw(), QStringLiteral("saved"));
    EXPECT_EQ((*updated)[0]->noteId(), std::optional<QString>(QStringLiteral("note-7")));

    writer.remove(e);
    EXPECT_TRUE(writer.fetchNewestFirst()->empty());
    ASSERT_TRUE(writer.save());
    // fresh was made before the removal and still sees it, so each fetch reads the store as last
    // saved, not a snapshot taken when the context was built.
    EXPECT_TRUE(fresh.fetchNewestFirst()->empty());
}

TEST_F(StoreTest, EntriesSurviveReopeningWithAllFields)
{
    // The lambda's scope destroys the first container and context before the reopen, so every
    // field checked below must come from the file.
    const QUuid id = [&] {
        auto container = ModelContainer::open(path());
        ModelContext context(container);
        // An empty-but-present cleaned text and a millisecond-precise timestamp test that both
        // survive storage exactly.
        auto e = std::make_shared<DictationEntry>(QStringLiteral("raw"), QStringLiteral(""),
                                                  QDateTime::fromMSecsSinceEpoch(1'700'000'000'123, Qt::UTC));
        context.insert(e);
        EXPECT_TRUE(context.save());
        return e->id();
    }();
    auto container = ModelContainer::open(path());
    ASSERT_TRUE(container);
    ModelContext context(container);
    auto all = context.fetchNewestFirst();
    ASSERT_EQ(all->size(), 1u);
    const auto &e = *(*all)[0];
    EXPECT_EQ(e.id(), id);
    EXPECT_EQ(e.rawText(), QStringLiteral("raw"));
    ASSERT_TRUE(e.cleanedText().has_value()); // present-but-empty stays present
    EXPECT_TRUE(e.cleanedText()->isEmpty());
    EXPECT_EQ(e.timestamp().toMSecsSinceEpoch(), 1'700'000'000'123);
    EXPECT_EQ(e.syncStatusRaw(), QStringLiteral("unsaved"));
    EXPECT_FALSE(e.noteId().has_value());
}

TEST_F(StoreTest, FailedSaveReportsAnErrorAndKeepsTheChanges)
{
    auto container = ModelContainer::open(path());
    ASSERT_TRUE(container);
    ModelContext context(container);
    context.insert(entry(QStringLiteral("kept"), 1));
    {
        QSqlQuery q(container->database());
        // Renaming the table makes the next save fail. The inner scope destroys the query before
        // save() runs.
        ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE DictationEntry RENAME TO moved")));
    }
    QString error;
    EXPECT_FALSE(context.save(&error));
    EXPECT_FALSE(error.isEmpty());
    // The failed save leaves the insert pending, so a later save can still write it.
    EXPECT_TRUE(context.hasChanges());
    {
        QSqlQuery q(container->database());
        ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE moved RENAME TO DictationEntry")));
    }
    EXPECT_TRUE(context.save(&error)) << error.toStdString();
    ModelContext other(container);
    EXPECT_EQ(rawTexts(*other.fetchNewestFirst()), QStringList{"kept"});
}

TEST_F(StoreTest, MainContextSavesOnItsOwn)
{
    auto container = ModelContainer::open(path());
    ASSERT_TRUE(container);
    // No save() call here: waitUntil polls until another context sees the entry, which shows the
    // main context commits on its own.
    container->mainContext().insert(entry(QStringLiteral("auto"), 1));
    ModelContext other(container);
    EXPECT_TRUE(testsupport::waitUntil([&] { return other.fetchNewestFirst()->size() == 1; }));
}

TEST_F(StoreTest, InMemoryStoreWorks)
{
    auto container = ModelContainer::openInMemory();
    ASSERT_TRUE(container);
    EXPECT_TRUE(container->isInMemory());
    ModelContext context(container);
    context.insert(entry(QStringLiteral("volatile"), 1));
    ASSERT_TRUE(context.save());
    ModelContext other(container);
    EXPECT_EQ(other.fetchNewestFirst()->size(), 1u);
}

// A file the store cannot use is never written to or deleted.
struct BadFile {
    // Also becomes the test-name suffix through the name generator passed to
    // INSTANTIATE_TEST_SUITE_P.
    const char *name;
    std::function<void(const QString &path)> make;
};

class BadStoreFileTest : public StoreTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadStoreFileTest, OpenFailsAndLeavesTheFileUntouched)
{
    // make() writes the file directly, so the parent directory must exist first.
    QDir().mkpath(QFileInfo(path()).absolutePath());
    GetParam().make(path());
    const QByteArray before = digest(path());
    ASSERT_FALSE(before.isEmpty());

    QString error;
    auto container = ModelContainer::open(path(), &error);
    EXPECT_FALSE(container);
    EXPECT_FALSE(error.isEmpty());
    container.reset();
    EXPECT_EQ(digest(path()), before);
    // Opening must not leave a write-ahead log beside the file either.
    EXPECT_FALSE(QFile::exists(path() + QStringLiteral("-wal")));
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // An ASSERT failure inside a void helper returns only from the helper; the calling test goes
    // on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

void withRawDatabase(const QString &path, const QStringList &statements)
{
    {
        // A separately named connection keeps the default connection untouched. The inner scope
        // destroys db and q before removeDatabase, which Qt expects once no handle remains.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const auto &s : statements)
            ASSERT_TRUE(q.exec(s)) << s.toStdString();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadStoreFileTest,
    ::testing::Values(
        BadFile{"garbage", [](const QString &p) { writeBytes(p, QByteArray(4096, '\x5a')); }},
        BadFile{"truncatedHeader", [](const QString &p) { writeBytes(p, QByteArray("SQLite format 3\0\x10", 18)); }},
        BadFile{"damagedPages",
                [](const QString &p) {
                    {
                        // 200 entries of 300 characters each make a file large enough that the
                        // overwrite below lands inside stored data.
                        auto c = ModelContainer::open(p);
                        ModelContext ctx(c);
                        for (int i = 0; i < 200; ++i)
                            ctx.insert(std::make_shared<DictationEntry>(QString(300, QChar('x')), std::nullopt, at(i)));
                        ASSERT_TRUE(ctx.save());
                    }
                    QFile f(p);
                    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                    // Keeps the first 4096 bytes, then overwrites 8000 bytes starting 100 bytes
                    // later, so the file start stays intact while later content is damaged.
                    f.seek(4096 + 100);
                    f.write(QByteArray(8000, '\xff'));
                }},
        BadFile{"newerSchema",
                [](const QString &p) {
                    { auto c = ModelContainer::open(p); }
                    // Switching journal_mode to DELETE leaves no -wal file beside the store, which
                    // the test checks after open. The metadata value is then set to the version
                    // the case name marks as newer.
                    withRawDatabase(p, {QStringLiteral("PRAGMA journal_mode=DELETE"),
                                        QStringLiteral("UPDATE store_metadata SET value = '2.0.0'")});
                }},
        BadFile{"foreignDatabase",
                [](const QString &p) {
                    // A valid SQLite database with a table of its own: the store must reject it
                    // rather than adopt or modify it.
                    withRawDatabase(p, {QStringLiteral("CREATE TABLE notes (body TEXT)"),
                                        QStringLiteral("INSERT INTO notes VALUES ('mine')")});
                }}),
    [](const auto &info) { return std::string(info.param.name); });

// Makes `path` unwritable for this process: read-only mode bits, and for root
// (whom mode bits do not stop) the immutable attribute. False when neither
// works here.
bool makeUnwritable(const QString &path)
{
    // Read-only for owner, group and others.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    if (geteuid() != 0)
        return true;
    // QProcess::execute returns the exit code, or a negative value if chattr could not run or
    // crashed, so only a clean exit counts as success.
    return QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), path}) == 0;
}

void makeWritable(const QString &path)
{
    // chattr -i comes first because the mode of an immutable file cannot be changed.
    if (geteuid() == 0)
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), path});
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

TEST_F(StoreTest, AStoreThatCannotBeWrittenFallsBackToMemoryAndStaysUntouched)
{
    {
        auto container = ModelContainer::open(path());
        ModelContext ctx(container);
        ctx.insert(entry(QStringLiteral("kept"), 1));
        ASSERT_TRUE(ctx.save());
    }
    if (!makeUnwritable(path()))
        GTEST_SKIP() << "cannot make a file unwritable for this user here";
    const QByteArray before = digest(path());

    QString error;
    EXPECT_FALSE(ModelContainer::open(path(), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("cannot be written"))) << error.toStdString();

    testsupport::StdoutCapture log;
    // When open fails, makeModelContainer returns an in-memory container and prints the reason to
    // stdout.
    auto fallback = PelloraDedurevApp::makeModelContainer(path());
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->isInMemory());
    EXPECT_TRUE(log.text().startsWith(
        QStringLiteral("[PelloraDedurevApp] ModelContainer init failed, using in-memory store: the store file cannot be written")))
        << log.text().toStdString();
    // The session's dictations are kept in memory.
    ModelContext ctx(fallback);
    ctx.insert(entry(QStringLiteral("this session"), 2));
    ASSERT_TRUE(ctx.save());
    EXPECT_EQ(rawTexts(ctx.fetchNewestFirst().value()), QStringList{QStringLiteral("this session")});

    // The fallback is released and write access restored before the digest check, which shows that
    // neither the failed open nor the fallback touched the file.
    fallback.reset();
    makeWritable(path());
    EXPECT_EQ(digest(path()), before);
}

TEST_F(StoreTest, PathThatIsAFolderFails)
{
    // Creates the store path itself as a directory. Open must fail and leave it a directory.
    QDir().mkpath(path());
    QString error;
    EXPECT_FALSE(ModelContainer::open(path(), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(QFileInfo(path()).isDir());
}

TEST(DictationEntryTest, NewEntryDefaults)
{
    DictationEntry a(QStringLiteral("x"), QStringLiteral("y"), at(0));
    DictationEntry b(QStringLiteral("x"), QStringLiteral("y"), at(0));
    // Identical arguments still give different ids, because each constructor call creates a new
    // one.
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.syncStatusRaw(), QStringLiteral("unsaved"));
    EXPECT_EQ(a.syncStatus(), SyncStatus::unsaved);
    EXPECT_FALSE(a.noteId().has_value());
}

TEST(DictationEntryTest, UnknownStatusTextsReadAsUnsaved)
{
    // Parsing is exact and case-sensitive: a capital letter, an empty string, an unknown word and
    // a trailing space all read as unsaved.
    for (const char *raw : {"Saved", "", "uploaded", "saved "}) {
        DictationEntry e(QUuid::createUuid(), QStringLiteral("t"), std::nullopt, at(0), QLatin1String(raw), std::nullopt);
        EXPECT_EQ(e.syncStatus(), SyncStatus::unsaved) << raw;
    }
    DictationEntry e(QUuid::createUuid(), QStringLiteral("t"), std::nullopt, at(0), QStringLiteral("Saved"), std::nullopt);
    // setSyncStatus rewrites the raw text, replacing the unrecognised "Saved".
    e.setSyncStatus(SyncStatus::saved);
    EXPECT_EQ(e.syncStatusRaw(), QStringLiteral("saved"));
    e.setSyncStatus(SyncStatus::failed);
    EXPECT_EQ(e.syncStatusRaw(), QStringLiteral("failed"));
}

TEST(DictationEntryTest, DisplayTextPrefersCleanedEvenWhenEmpty)
{
    DictationEntry raw(QStringLiteral("raw"), std::nullopt, at(0));
    EXPECT_EQ(raw.displayText(), QStringLiteral("raw"));
    DictationEntry cleaned(QStringLiteral("raw"), QStringLiteral("clean"), at(0));
    EXPECT_EQ(cleaned.displayText(), QStringLiteral("clean"));
    DictationEntry empty(QStringLiteral("raw"), QString(""), at(0));
    // A cleaned text that is present but empty still wins over the raw text, so both display text
    // and preview are empty.
    EXPECT_EQ(empty.displayText(), QString());
    EXPECT_EQ(empty.preview(), QString());
}

struct PreviewCase {
    const char *name;
    QString unit; // one user-perceived character
    int count;
    int expectedKept; // -1: the whole text, no "..."
};

class PreviewTest : public ::testing::TestWithParam<PreviewCase> {};

// The text is unit repeated count times. The preview keeps expectedKept units plus "..." only when
// the text runs past 80 characters.
TEST_P(PreviewTest, CutsAfterEightyCharacters)
{
    const auto &c = GetParam();
    const QString text = c.unit.repeated(c.count);
    DictationEntry e(text, std::nullopt, at(0));
    if (c.expectedKept < 0)
        EXPECT_EQ(e.preview(), text);
    else
        EXPECT_EQ(e.preview(), c.unit.repeated(c.expectedKept) + QStringLiteral("..."));
}

// 80 units fit and 81 are cut to 80. The multi-code-unit clusters show that the limit counts
// user-perceived characters, not UTF-16 code units: 80 such clusters span far more than 80 code
// units and are still not cut.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PreviewTest,
    ::testing::Values(PreviewCase{"ascii80", QStringLiteral("a"), 80, -1},
                      PreviewCase{"ascii81", QStringLiteral("a"), 81, 80},
                      PreviewCase{"emoji80", QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 80, -1},
                      PreviewCase{"emoji81", QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"), 81, 80},
                      PreviewCase{"accent81", QString::fromUtf8("e\xCC\x81"), 81, 80},
                      PreviewCase{"family100",
                                  QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
                                                    "\xF0\x9F\x91\xA7"),
                                  100, 80}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
