#include "AppScenes.h"

#include "AppDelegate.h"
#include "HistoryView.h"
#include "PelloraDedurevApp.h"
#include "PreferencesView.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"

void registerAppScenes(SceneWindows &scenes, QmlWindowLoader &loader, PelloraDedurevApp &app)
{
    // Without a store, not even in memory, there is no history to list.
    scenes.registerWindow(QStringLiteral("history"), [&]() -> std::unique_ptr<QWindow> {
        if (!app.modelContainer())
            return nullptr;
        AppDelegate &delegate = app.appDelegate();
        return loader.createWithView(QStringLiteral("HistoryWindow"),
                                     std::make_unique<HistoryView>(delegate.appState(), app.modelContainer(),
                                                                   delegate.pelloraService));
    });
    scenes.registerWindow(QStringLiteral("preferences"), [&] {
        AppDelegate &delegate = app.appDelegate();
        return loader.createWithView(QStringLiteral("PreferencesWindow"),
                                     std::make_unique<PreferencesView>(delegate.appState(), delegate.pelloraService));
    });
}
