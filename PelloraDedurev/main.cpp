#include "AppDelegate.h"
#include "AppScenes.h"
#include "PelloraDedurevApp.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Pellora"));
    QApplication::setApplicationName(QStringLiteral("PelloraDedurev"));
    // A tray application: closing a window never ends it; the menu's quit does.
    QApplication::setQuitOnLastWindowClosed(false);

    QmlWindowLoader loader;
    SceneWindows scenes;
    PelloraDedurevApp application(std::make_unique<AppDelegate>(),
                                  [&scenes](const QString &windowId) { scenes.open(windowId); });
    registerAppScenes(scenes, loader, application);
    application.launch();
    return app.exec();
}
