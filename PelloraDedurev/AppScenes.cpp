#include "AppScenes.h"

#include "AppDelegate.h"
#include "HistoryView.h"
#include "PelloraDedurevApp.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"

void registerAppScenes(SceneWindows &scenes, QmlWindowLoader &loader, PelloraDedurevApp &app)
{
    // One line per window, for example:
    // scenes.registerWindow(QStringLiteral("history"), [&] {
    //     return loader.createWithView(QStringLiteral("HistoryWindow"), std::make_unique<HistoryView>(...)); });
    Q_UNUSED(scenes);
    Q_UNUSED(loader);
    Q_UNUSED(app);

    // Without a store, not even in memory, there is no history to list.
    scenes.registerWindow(QStringLiteral("history"), [&]() -> std::unique_ptr<QWindow> {
        if (!app.modelContainer())
            return nullptr;
        AppDelegate &delegate = app.appDelegate();
        return loader.createWithView(QStringLiteral("HistoryWindow"),
                                     std::make_unique<HistoryView>(delegate.appState(), app.modelContainer(),
                                                                   delegate.pelloraService));
    });
}
