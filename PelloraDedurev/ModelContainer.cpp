/*
 * Opens or creates the SQLite history store and owns its named Qt SQL connection. openConnection
 * checks the path, opens a uniquely named QSQLITE connection and lists its tables. An empty
 * database gets WAL mode and the schema in one transaction. A database that already has tables is
 * first validated without any writes. Only after that does it switch to WAL, probe that it can be
 * written, and settle entries an earlier run left "saving". The main context is created lazily and
 * refers back to the container without owning it. The destructor drops that context before closing
 * and removing the connection.
 */
#include "ModelContainer.h"

#include "Log.h"
#include "ModelContext.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QStringList>

#include <atomic>

namespace {

constexpr const char *kEntryTable = "DictationEntry";
constexpr const char *kMetaTable = "store_metadata";

// The atomic counter gives every open a distinct connection name, so several containers can be
// registered with QSqlDatabase at once.
QString nextConnectionName()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("pellora-store-%1").arg(counter.fetch_add(1));
}

// `error` may be null; the statement's error text is then dropped.
bool exec(QSqlDatabase &db, const QString &sql, QString *error)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    if (error)
        *error = q.lastError().text();
    return false;
}

// Checks a database that already has tables; writes nothing.
bool validateExisting(QSqlDatabase &db, const QStringList &tables, QString *error)
{
    // A database needs both of this store's tables; any other set of tables is refused.
    if (!tables.contains(QLatin1String(kMetaTable)) || !tables.contains(QLatin1String(kEntryTable))) {
        *error = QStringLiteral("the file holds another database, not a dictation history store");
        return false;
    }
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT value FROM %1 WHERE key = 'schemaVersion'").arg(kMetaTable)) || !q.next()) {
        *error = QStringLiteral("the store records no schema version");
        return false;
    }
    const QString version = q.value(0).toString();
    // Only the major number counts: "1.4.0" opens, "2.0.0" is refused. A non-numeric major reads
    // as 0 and is refused too.
    const int major = version.section(QLatin1Char('.'), 0, 0).toInt();
    if (major != 1) {
        *error = QStringLiteral("the store has schema version %1, which this version cannot open (it knows %2)")
                     .arg(version, QLatin1String(ModelContainer::schemaVersion));
        return false;
    }
    QSqlQuery columns(db);
    if (!columns.exec(QStringLiteral("PRAGMA table_info(%1)").arg(kEntryTable))) {
        *error = columns.lastError().text();
        return false;
    }
    QStringList names;
    while (columns.next())
        names << columns.value(1).toString();
    // Each column the context reads and writes must exist; extra columns are allowed.
    for (const char *needed : {"id", "rawText", "cleanedText", "timestamp", "syncStatusRaw", "noteId"}) {
        if (!names.contains(QLatin1String(needed))) {
            *error = QStringLiteral("the store's entry table lacks the column %1").arg(QLatin1String(needed));
            return false;
        }
    }
    QSqlQuery check(db);
    // quick_check must return the single row "ok". Otherwise the message uses the query error when
    // there is one, or else the first problem it reported.
    if (!check.exec(QStringLiteral("PRAGMA quick_check")) || !check.next()
        || check.value(0).toString() != QLatin1String("ok")) {
        *error = QStringLiteral("the store file is damaged (%1)")
                     .arg(check.lastError().isValid() ? check.lastError().text() : check.value(0).toString());
        return false;
    }
    return true;
}

bool createSchema(QSqlDatabase &db, QString *error)
{
    if (!db.transaction()) {
        *error = db.lastError().text();
        return false;
    }
    // The && chain stops at the first failing statement, leaving its error in `error`, and the
    // rollback below then undoes any tables already created, so a half-made schema is never left
    // behind.
    const bool ok =
        exec(db, QStringLiteral("CREATE TABLE %1 (id TEXT NOT NULL, rawText TEXT NOT NULL, cleanedText TEXT, "
                                "timestamp INTEGER NOT NULL, syncStatusRaw TEXT NOT NULL, noteId TEXT)")
                     .arg(kEntryTable),
             error)
        && exec(db, QStringLiteral("CREATE TABLE %1 (key TEXT PRIMARY KEY, value TEXT NOT NULL)").arg(kMetaTable),
                error)
        && exec(db, QStringLiteral("INSERT INTO %1 (key, value) VALUES ('schemaVersion', '%2')")
                        .arg(kMetaTable, QLatin1String(ModelContainer::schemaVersion)),
                error);
    if (!ok) {
        db.rollback();
        return false;
    }
    // A failed commit is reported with the connection's error text.
    if (!db.commit()) {
        *error = db.lastError().text();
        return false;
    }
    return true;
}

// A store the process may read but not write (a read-only file or folder, a
// read-only mount) opens fine and then fails every save. Try one write and
// roll it back, so such a store is refused at open and nothing of it changes.
bool canWrite(QSqlDatabase &db, QString *error)
{
    QSqlQuery q(db);
    // BEGIN IMMEDIATE takes the write lock up front, and the no-op UPDATE then has to touch the
    // file.
    const bool began = q.exec(QStringLiteral("BEGIN IMMEDIATE"));
    const bool wrote =
        began && q.exec(QStringLiteral("UPDATE %1 SET value = value WHERE key = 'schemaVersion'").arg(kMetaTable));
    // The error is read before the rollback replaces it. If BEGIN itself failed, this is BEGIN's
    // error.
    const QString why = q.lastError().text();
    if (began)
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    if (!wrote) {
        *error = QStringLiteral("the store file cannot be written (%1)").arg(why);
        return false;
    }
    return true;
}

// Save, Remove and Delete mark an entry "saving" and store that at once; a
// process that ended before the answer (quit, logout, crash, kill) leaves it so
// for good, with its actions disabled. At open nothing is under way, so such an
// entry is settled: without a note id the upload's outcome is unknown, which
// counts as failed; with one the note is still there as far as we know. A store
// without such entries is not written.
bool settleInterrupted(QSqlDatabase &db, QString *error)
{
    QSqlQuery count(db);
    // COUNT(*) counts the interrupted rows and COUNT(noteId) only those with a note id. With 3
    // rows left saving, 1 of them with a note id, the log reads "settled 3 entries ...: 2 failed,
    // 1 saved".
    if (!count.exec(QStringLiteral("SELECT COUNT(*), COUNT(noteId) FROM %1 WHERE syncStatusRaw = 'saving'")
                        .arg(kEntryTable))
        || !count.next()) {
        *error = QStringLiteral("cannot read the store (%1)").arg(count.lastError().text());
        return false;
    }
    const qint64 interrupted = count.value(0).toLongLong();
    const qint64 withNote = count.value(1).toLongLong();
    // The read statement is released before the UPDATE runs on the same connection.
    count.finish();
    if (interrupted == 0)
        return true;
    QSqlQuery settle(db);
    if (!settle.exec(QStringLiteral("UPDATE %1 SET syncStatusRaw = CASE WHEN noteId IS NULL THEN 'failed' "
                                    "ELSE 'saved' END WHERE syncStatusRaw = 'saving'")
                         .arg(kEntryTable))) {
        *error = QStringLiteral("cannot settle the entries left saving (%1)").arg(settle.lastError().text());
        return false;
    }
    logLine(QStringLiteral("[ModelContainer] settled %1 %2 left saving by an earlier run: %3 failed, %4 saved")
                .arg(interrupted)
                .arg(interrupted == 1 ? QStringLiteral("entry") : QStringLiteral("entries"))
                .arg(interrupted - withNote)
                .arg(withNote));
    return true;
}

} // namespace

QString ModelContainer::defaultStorePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/PelloraDedurev/default.store");
}

ModelContainer::ModelContainer(QString connectionName, QString path, bool inMemory)
    : m_connectionName(std::move(connectionName))
    , m_path(std::move(path))
    , m_inMemory(inMemory)
{
}

ModelContainer::~ModelContainer()
{
    // The main context points back at this container, so it is destroyed first.
    m_mainContext.reset();
    {
        // The handle is scoped so that no copy of the connection is still alive when
        // removeDatabase runs.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

std::shared_ptr<ModelContainer> ModelContainer::open(const QString &path, QString *error)
{
    return openConnection(path, false, error);
}

std::shared_ptr<ModelContainer> ModelContainer::openInMemory(QString *error)
{
    return openConnection(QStringLiteral(":memory:"), true, error);
}

std::shared_ptr<ModelContainer> ModelContainer::openConnection(const QString &path, bool inMemory, QString *error)
{
    QString localError;
    // Callers may pass no error pointer; messages then go to a local string that is discarded.
    QString &err = error ? *error : localError;

    if (!inMemory) {
        const QFileInfo info(path);
        // A path that exists but is a folder or unreadable is refused before SQLite touches it.
        if (info.exists() && (!info.isFile() || !info.isReadable())) {
            err = QStringLiteral("cannot read the store file %1").arg(path);
            return nullptr;
        }
        // For a new file the parent folder is created. mkpath also succeeds when the folder
        // already exists.
        if (!info.exists() && !QDir().mkpath(info.absolutePath())) {
            err = QStringLiteral("cannot create the folder %1").arg(info.absolutePath());
            return nullptr;
        }
    }

    const QString name = nextConnectionName();
    // The container is made before the connection is added, so every failed return below destroys
    // it and its destructor removes the named connection.
    std::shared_ptr<ModelContainer> container(new ModelContainer(name, path, inMemory));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(path);
    if (!db.open()) {
        err = db.lastError().text();
        return nullptr;
    }

    // The first read tells whether the file is a database at all; nothing is
    // written before the checks below have passed.
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
        err = QStringLiteral("the store file is not a readable database (%1)").arg(q.lastError().text());
        return nullptr;
    }
    QStringList tables;
    while (q.next())
        tables << q.value(0).toString();
    q.finish();

    // No tables means a new or empty database, and only here is the schema written. The in-memory
    // store always lands here and skips WAL.
    if (tables.isEmpty()) {
        if (!inMemory && !exec(db, QStringLiteral("PRAGMA journal_mode=WAL"), &err))
            return nullptr;
        if (!createSchema(db, &err))
            return nullptr;
    } else {
        if (!validateExisting(db, tables, &err))
            return nullptr;
        // WAL and the write probe come only after validation, because both write to the file and a
        // foreign or newer file must stay untouched.
        if (!inMemory && !exec(db, QStringLiteral("PRAGMA journal_mode=WAL"), &err))
            return nullptr;
        if (!inMemory && !canWrite(db, &err))
            return nullptr;
        // Settling runs before any context can read the store, so no entry is seen as "saving".
        if (!settleInterrupted(db, &err))
            return nullptr;
    }
    return container;
}

ModelContext &ModelContainer::mainContext()
{
    if (!m_mainContext) {
        // The main context lives inside the container, so it must not own it.
        m_mainContext.reset(new ModelContext(this));
        // Changes made through the main context save themselves on the next turn of the event
        // loop.
        m_mainContext->setAutosaveEnabled(true);
    }
    return *m_mainContext;
}

QSqlDatabase ModelContainer::database() const
{
    // Passing false returns the registered connection without trying to reopen it.
    return QSqlDatabase::database(m_connectionName, false);
}
