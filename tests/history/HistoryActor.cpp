// Runs one action of the history window on a store file and dies by SIGKILL
// the moment its writes have been committed, with no orderly shutdown.
//
//   history_actor STORE ACTION [--account BASE_URL KEY] ID...
//
// ACTION is save, remove or delete; the ids are selected first. An action
// whose request never gets an answer waits until the test kills it.
//
//   history_actor STORE list
//
// opens the store as a launch does and prints the entries the history window
// shows, one "raw text|status|note id" line each ("-" for no note id).
#include "AppState.h"
#include "HistoryView.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "PelloraService.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QUrl>

#include <csignal>
#include <cstdio>

namespace {

QCoro::Task<void> connectThenAct(std::shared_ptr<PelloraService> account, QString key, std::function<void()> act)
{
    QCoro::Task<PelloraResult<void>> connecting = account->connect(key);
    const PelloraResult<void> result = co_await connecting;
    if (!result) {
        std::fprintf(stderr, "connect failed: %s\n", qPrintable(result.failure().description()));
        std::exit(4);
    }
    act();
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return 2;
    const QString storePath = args.takeFirst();
    const QString action = args.takeFirst();
    QString baseURL, key;
    if (!args.isEmpty() && args.first() == QLatin1String("--account")) {
        args.removeFirst();
        baseURL = args.takeFirst();
        key = args.takeFirst();
    }
    QString error;
    auto container = ModelContainer::open(storePath, &error);
    if (!container) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    AppState state;
    if (action == QLatin1String("list")) {
        HistoryView view(state, container, nullptr);
        for (const auto &entry : view.entries()) {
            std::printf("%s|%s|%s\n", qPrintable(entry->rawText()), qPrintable(entry->syncStatusRaw()),
                        entry->noteId() ? qPrintable(*entry->noteId()) : "-");
        }
        return 0;
    }
    std::shared_ptr<PelloraService> account;
    if (!baseURL.isEmpty())
        account = std::make_shared<PelloraService>(state, QUrl(baseURL));
    HistoryView view(state, container, account);
    QSet<QUuid> ids;
    for (const QString &id : args)
        ids.insert(QUuid::fromString(id));

    // Killed right after the commit that leaves nothing under way.
    QObject::connect(container.get(), &ModelContainer::storeChanged, &app, [&] {
        if (container->mainContext().hasChanges())
            return;
        for (const auto &entry : view.entries()) {
            if (entry->syncStatus() == SyncStatus::saving)
                return;
        }
        std::fputs("committed\n", stdout);
        std::fflush(stdout);
        std::raise(SIGKILL);
    });
    QTimer::singleShot(90000, &app, [] { std::exit(3); });

    auto act = [&] {
        view.setSelectedEntries(ids);
        if (action == QLatin1String("save"))
            view.saveSelectedToPellora();
        else if (action == QLatin1String("remove"))
            view.removeSelectedFromPellora();
        else if (action == QLatin1String("delete"))
            view.deleteSelectedEntries();
        else
            std::exit(2);
    };
    if (account)
        connectThenAct(account, key, act);
    else
        act();
    return app.exec();
}
