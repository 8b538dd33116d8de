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
//   api_key_probe account URL LIMIT
//                                 the launch's restore with the service at
//                                 URL, the launch's wait bounded by LIMIT ms;
//                                 prints the log as it goes, then
//                                 "connected user=NAME key=KEY" once the
//                                 account is connected (or "not connected"
//                                 after 60 s)
//   api_key_probe validate URL KEY...
//                                 reads the saved key as a launch does and
//                                 prints "launched key=KEY" (or key=absent);
//                                 then, for each KEY after a line on stdin,
//                                 the preferences' key check with the service
//                                 at URL, printing "validated state=STATE
//                                 error=TEXT"; at the end "load=KEY" or
//                                 "load=absent"
#include "APIKeyStore.h"
#include "AppState.h"
#include "KeyboardShortcuts.h"
#include "PelloraService.h"
#include "PreferencesView.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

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

void printLine(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

QString savedKey()
{
    const auto loaded = loadAPIKeyFromKeychain();
    return loaded ? *loaded : QStringLiteral("absent");
}

int account(const QUrl &url, std::chrono::milliseconds limit)
{
    AppState state;
    PelloraService service(state, url);
    service.setSavedKeyLoadLimit(limit);
    QObject::connect(&state, &AppState::pelloraConnectedChanged, [&] {
        if (state.pelloraConnected())
            QCoreApplication::quit();
    });
    QTimer::singleShot(std::chrono::seconds(60), [] { QCoreApplication::quit(); });
    service.restoreSavedKey();
    QCoreApplication::exec();
    if (!state.pelloraConnected()) {
        printLine(QStringLiteral("not connected"));
        return 0;
    }
    printLine(QStringLiteral("connected user=%1 key=%2").arg(state.pelloraUsername().value_or(QString()),
                                                             service.apiKey().value_or(QString())));
    return 0;
}

int validate(const QUrl &url, const QStringList &keys)
{
    AppState state;
    auto service = std::make_shared<PelloraService>(state, url);
    platform::KeyboardShortcuts shortcuts;
    PreferencesView view(state, service, &shortcuts);
    printLine(QStringLiteral("launched key=") + savedKey());
    for (const QString &key : keys) {
        char line[64];
        if (!std::fgets(line, sizeof line, stdin))
            return 1;
        QEventLoop loop;
        QObject::connect(&view, &PreferencesView::isValidatingChanged, &loop, [&] {
            if (!view.isValidating())
                loop.quit();
        });
        QTimer::singleShot(std::chrono::seconds(60), &loop, &QEventLoop::quit);
        view.setApiKeyInput(key);
        view.validateAndSaveKey();
        if (view.isValidating())
            loop.exec();
        printLine(QStringLiteral("validated state=%1 error=%2").arg(view.accountState(), view.connectionErrorText()));
    }
    printLine(QStringLiteral("load=") + savedKey());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The preferences' form lives in a GUI application.
    std::unique_ptr<QCoreApplication> application;
    if (argc > 1 && std::string_view(argv[1]) == "validate")
        application = std::make_unique<QGuiApplication>(argc, argv);
    else
        application = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication &app = *application;
    const QStringList args = app.arguments().mid(1);
    if (args.size() >= 3 && args[0] == QLatin1String("validate"))
        return validate(QUrl(args[1]), args.mid(2));
    if (args.size() == 3 && args[0] == QLatin1String("account"))
        return account(QUrl(args[1]), std::chrono::milliseconds(args[2].toInt()));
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
