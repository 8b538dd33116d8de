/*
 * Registers the three windows by id; each factory reads the delegate's state and services at the
 * moment the window is opened, not at registration, and builds its view inside a QML window
 * through the loader.
 */
#include "AppScenes.h"

#include "AppDelegate.h"
#include "AppState.h"
#include "HistoryView.h"
#include "OnboardingPlatform.h"
#include "OnboardingWindow.h"
#include "PelloraDedurevApp.h"
#include "PreferencesView.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"

void registerAppScenes(SceneWindows &scenes, QmlWindowLoader &loader, PelloraDedurevApp &app)
{
    scenes.registerWindow(QStringLiteral("onboarding"), [&loader, &app] {
        AppState &state = app.appDelegate().appState();
        // Not owned: the state and its probe live as long as the application.
        std::shared_ptr<platform::PermissionProbe> probe(std::shared_ptr<void>(), &state.permissionProbe());
        return loader.createWithView(QStringLiteral("OnboardingWindow"),
                                     std::make_unique<OnboardingWindow>(state, OnboardingPlatform::system(probe)));
    });
    // Without a store, not even in memory, there is no history to list.
    scenes.registerWindow(QStringLiteral("history"), [&]() -> std::unique_ptr<QWindow> {
        // A null window is returned here instead of a history view with no store.
        if (!app.modelContainer())
            return nullptr;
        AppDelegate &delegate = app.appDelegate();
        return loader.createWithView(QStringLiteral("HistoryWindow"),
                                     std::make_unique<HistoryView>(delegate.appState(), app.modelContainer(),
                                                                   delegate.pelloraService));
    });
    scenes.registerWindow(QStringLiteral("preferences"), [&] {
        AppDelegate &delegate = app.appDelegate();
        // Preferences opens with or without a container; setModelContainer gets whatever the
        // application holds, null included.
        auto view = std::make_unique<PreferencesView>(delegate.appState(), delegate.pelloraService);
        view->setModelContainer(app.modelContainer());
        return loader.createWithView(QStringLiteral("PreferencesWindow"), std::move(view));
    });
}
