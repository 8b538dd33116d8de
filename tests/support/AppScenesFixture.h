#pragma once

// The application object with its windows registered as the executable
// registers them (AppScenes.cpp): settings in an isolated home, the store in
// a fresh folder. For tests that link pellora_core and open windows by id.
#include "AppDelegate.h"
#include "AppScenes.h"
#include "PelloraDedurevApp.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"
#include "TestSupport.h"

#include <QTemporaryDir>

#include <memory>

namespace testsupport {

struct AppScenesFixture {
    explicit AppScenesFixture(std::unique_ptr<AppDelegate> delegate = std::make_unique<AppDelegate>())
        : app(std::move(delegate), [this](const QString &id) { scenes.open(id); },
              dir.filePath(QStringLiteral("default.store")))
    {
        registerAppScenes(scenes, loader, app);
    }

    IsolatedHome home;
    QTemporaryDir dir;
    QmlWindowLoader loader;
    PelloraDedurevApp app;
    // Last, so that open windows (and their views) go before the application.
    SceneWindows scenes;
};

} // namespace testsupport
