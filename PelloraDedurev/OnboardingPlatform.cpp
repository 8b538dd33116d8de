#include "OnboardingPlatform.h"

#include "LinuxPermissionProbe.h"
#include "Log.h"
#include "LoginItem.h"
#include "Scheduler.h"
#include "SettingsPanels.h"
#include "SingleInstance.h"
#include "WindowActivation.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>

bool startDetachedInstance(const QString &program, const QStringList &arguments)
{
    return QProcess::startDetached(program, arguments);
}

bool startThisExecutableAgain()
{
    // The new instance waits for this one to go, then takes its place.
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const QString takeOver = QLatin1String(SingleInstance::takeOverArgument);
    if (!arguments.contains(takeOver))
        arguments << takeOver;
    return startDetachedInstance(QCoreApplication::applicationFilePath(), arguments);
}

namespace {

// One scheduler for the life of the application: pending jobs keep steps alive,
// and steps keep their scheduler, so no step may ever own the last reference.
std::shared_ptr<Scheduler> applicationScheduler()
{
    static QPointer<MainThreadScheduler> scheduler;
    if (!scheduler)
        scheduler = new MainThreadScheduler(QCoreApplication::instance());
    return std::shared_ptr<Scheduler>(scheduler.data(), [](Scheduler *) {});
}

} // namespace

OnboardingPlatform OnboardingPlatform::system(std::shared_ptr<platform::PermissionProbe> probe)
{
    OnboardingPlatform p;
    p.probe = std::move(probe);
    p.runCheck = [](std::function<PermissionReading()> check) { return QtConcurrent::run(std::move(check)); };
    p.requestAccessibility = [] {
        // The desktop's "assistive technologies" switch; its answer is read by
        // the poll that follows, as for a prompt the user answers.
        platform::LinuxPermissionProbe().enableAccessibility();
    };
    p.requestMicrophone = [] { return requestMicrophoneAccess(); };
    p.openSystemSettings = [](PermissionType type) {
        const auto page = type == PermissionType::accessibility ? platform::SettingsPage::accessibility
                                                                : platform::SettingsPage::sound;
        const platform::OpenedSettings opened = platform::openSettingsPage(page);
        if (!opened.started)
            logLine("[OnboardingStepView] settings not opened: " + opened.detail);
    };
    p.startNewInstance = [] { startThisExecutableAgain(); };
    p.quit = [] { QCoreApplication::quit(); };
    p.scheduler = applicationScheduler();
    p.windowManagerName = [] {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            return QString();
        return QString::fromStdString(platform::windowManagerName());
    };
    return p;
}
