#include "AppDelegate.h"
#include "PelloraDedurevApp.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Pellora"));
    QApplication::setApplicationName(QStringLiteral("PelloraDedurev"));
    // A tray application: closing a window never ends it; the menu's quit does.
    QApplication::setQuitOnLastWindowClosed(false);

    // The onboarding and history windows are not part of this build: opening
    // one is a no-op until they exist.
    PelloraDedurevApp application(std::make_unique<AppDelegate>(), [](const QString &) {});
    application.launch();
    return app.exec();
}
