// The API-key store (and the account service's key restore) in a process of
// its own, for sessions with a bus of the test's choosing.
//
//   api_key_probe                 load, save "sk-probe", delete; prints
//                                 "load=absent save=false ms=12"
//   api_key_probe save KEY        prints "save=true" or "save=false"
//   api_key_probe load            prints "load=KEY" or "load=absent"
//   api_key_probe restore LIMIT   the account service restores the saved key,
//                                 the load given up after LIMIT ms; prints
//                                 "returned_ms=0 longest_gap_ms=10 key=absent"
//                                 once the load has ended
#include "APIKeyStore.h"
#include "AppState.h"
#include "PelloraService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <cstdio>

namespace {

int restore(std::chrono::milliseconds limit)
{
    AppState state;
    PelloraService service(state, QUrl(QStringLiteral("http://127.0.0.1:9/")));
    service.setSavedKeyLoadLimit(limit);
    QElapsedTimer timer;
    timer.start();
    service.restoreSavedKey();
    const qint64 returned = timer.elapsed();

    // The main loop must keep turning while the keyring is asked.
    qint64 last = timer.elapsed();
    qint64 longestGap = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, timer.elapsed() - last);
        last = timer.elapsed();
        if (!service.isRestoringKey())
            QCoreApplication::quit();
    });
    tick.start(10);
    QCoreApplication::exec();
    std::printf("returned_ms=%lld longest_gap_ms=%lld key=%s\n", static_cast<long long>(returned),
                static_cast<long long>(longestGap),
                service.apiKey() ? service.apiKey()->toUtf8().constData() : "absent");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 2 && args[0] == QLatin1String("save")) {
        std::printf("save=%s\n", saveAPIKeyToKeychain(args[1]) ? "true" : "false");
        return 0;
    }
    if (args.size() == 1 && args[0] == QLatin1String("load")) {
        const auto loaded = loadAPIKeyFromKeychain();
        std::printf("load=%s\n", loaded ? loaded->toUtf8().constData() : "absent");
        return 0;
    }
    if (args.size() == 2 && args[0] == QLatin1String("restore"))
        return restore(std::chrono::milliseconds(args[1].toInt()));

    QElapsedTimer timer;
    timer.start();
    const auto loaded = loadAPIKeyFromKeychain();
    const bool saved = saveAPIKeyToKeychain(QStringLiteral("sk-probe"));
    deleteAPIKeyFromKeychain();
    std::printf("load=%s save=%s ms=%lld\n", loaded ? "present" : "absent", saved ? "true" : "false",
                static_cast<long long>(timer.elapsed()));
    return 0;
}
