#pragma once

#include <QObject>
#include <QSqlDatabase>
#include <QString>

#include <memory>
#include <optional>

class ModelContext;

// The history store: one SQLite database (a file, or memory as the fallback)
// holding the DictationEntry table, shared by every model context of the
// process. Main thread only.
//
// Opening never changes a file it cannot use: a file that is not an SQLite
// database, is damaged, belongs to something else or carries a newer schema is
// left byte for byte as it was and the open fails with a description.
class ModelContainer : public QObject, public std::enable_shared_from_this<ModelContainer> {
    Q_OBJECT

public:
    static constexpr const char *schemaVersion = "1.0.0";

    // The store file under the application's data folder.
    static QString defaultStorePath();

    // Opens (or creates) the store at `path`. Absent on failure, with `error` set.
    // Entries an earlier run left "saving" come out settled ("failed" without a
    // note id, "saved" with one), before anything reads them; one log line.
    static std::shared_ptr<ModelContainer> open(const QString &path, QString *error = nullptr);
    // A store that lives in memory until the process ends.
    static std::shared_ptr<ModelContainer> openInMemory(QString *error = nullptr);

    ~ModelContainer() override;

    bool isInMemory() const { return m_inMemory; }
    QString path() const { return m_path; }

    // The context the views use; it saves on its own shortly after each change.
    ModelContext &mainContext();

    // The connection; for model contexts.
    QSqlDatabase database() const;

signals:
    // A context saved changes; lists of entries should read the store again.
    void storeChanged();

private:
    friend class ModelContext;
    ModelContainer(QString connectionName, QString path, bool inMemory);
    static std::shared_ptr<ModelContainer> openConnection(const QString &path, bool inMemory, QString *error);

    QString m_connectionName;
    QString m_path;
    bool m_inMemory;
    std::unique_ptr<ModelContext> m_mainContext;
};
