#include "AppDelegate.h"
#include "AppScenes.h"
#include "LinuxPermissionProbe.h"
#include "Log.h"
#include "MenuBarExtra.h"
#include "MenuBarView.h"
#include "PelloraDedurevApp.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"
#include "SingleInstance.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // The hotkey, the insertion and the tray all live on X11; without a display
    // Qt would abort with a message about platform plugins instead.
    if (!platform::LinuxPermissionProbe::xDisplayReachable()) {
        const QByteArray display = qgetenv("DISPLAY");
        logLine(QStringLiteral("PelloraDedurev needs an X11 session: no X display can be opened (DISPLAY=%1)")
                    .arg(display.isEmpty() ? QStringLiteral("unset") : QString::fromLocal8Bit(display)));
        return 1;
    }
    // Qt 6.4 reads the accessibility bus's switches (IsEnabled,
    // ScreenReaderEnabled) once, at start, and never again: started before the
    // switch is on (at login, or before our own "Grant Permission" turns it
    // on), the windows would stay unreadable to screen readers until a
    // restart. Registered from the start, they are there whenever a reader
    // looks. A value the user set is kept.
    if (!qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"))
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Pellora"));
    QApplication::setApplicationName(QStringLiteral("PelloraDedurev"));
    // A tray application: closing a window never ends it; the menu's quit does.
    QApplication::setQuitOnLastWindowClosed(false);

    // One instance per user owns the hotkey, the store and the tray. A restart
    // waits for the instance it replaces; any other second start hands over.
    SingleInstance instance(SingleInstance::defaultDirectory());
    const bool takingOver = QApplication::arguments().contains(QLatin1String(SingleInstance::takeOverArgument));
    if (!instance.lock(takingOver ? std::chrono::seconds(5) : std::chrono::seconds(0))) {
        logLine(instance.knock() ? QStringLiteral("[PelloraDedurevApp] already running; handed over to the running instance")
                                 : QStringLiteral("[PelloraDedurevApp] already running; the running instance did not answer"));
        return 0;
    }

    QmlWindowLoader loader;
    SceneWindows scenes;
    const auto openWindow = [&scenes](const QString &windowId) { scenes.open(windowId); };
    PelloraDedurevApp application(std::make_unique<AppDelegate>(), openWindow);
    registerAppScenes(scenes, loader, application);

    AppState &state = application.appDelegate().appState();
    MenuBarView menuView(
        state, application.modelContainer(), openWindow, [&application] { application.onRetryModelDownload(); },
        [&application] { application.onRetryCleanupModelDownload(); });
    MenuBarExtra menuBarExtra(state, menuView, [&application] { application.handleMenuContentAppear(); });

    instance.listen([&application] { application.handleAnotherStart(); });
    application.launch(PelloraDedurevApp::FirstAppearance::byMenuBar);
    menuBarExtra.show();
    return app.exec();
}
