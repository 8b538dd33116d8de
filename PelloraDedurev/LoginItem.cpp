#include "LoginItem.h"

#include "Autostart.h"
#include "LinuxPermissionProbe.h"
#include "Log.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace {
constexpr const char *kRegisteredKey = "loginItemRegistered";
}

void registerLoginItem()
{
    const std::string executable = QCoreApplication::applicationFilePath().toStdString();
    if (UserDefaults::boolValue(QLatin1String(kRegisteredKey)).value_or(false)) {
        // Registered before: nothing is registered or logged again. An entry
        // still switched on follows the program if it moved; one the user
        // switched off or removed stays so. A failed update changes nothing.
        platform::refreshAutostart("PelloraDedurev", executable);
        return;
    }
    const auto error = platform::registerAutostart("PelloraDedurev", "PelloraDedurev", executable);
    if (error) {
        logLine(QStringLiteral("Login item registration failed: ") + QString::fromStdString(*error));
        return;
    }
    UserDefaults::setBool(QLatin1String(kRegisteredKey), true);
}

QCoro::Task<bool> requestMicrophoneAccess()
{
    // Linux asks no one: access is there when the audio server answers with a
    // default source. The probe can take a moment, so it runs on the pool.
    // Named, not a temporary: g++ 12 frees a co_awaited temporary twice.
    QFuture<int> probe = QtConcurrent::run([] {
        return platform::LinuxPermissionProbe().microphoneAuthorizationStatus();
    });
    const int status = co_await probe;
    co_return status == int(platform::MicrophoneAuthorization::authorized);
}
