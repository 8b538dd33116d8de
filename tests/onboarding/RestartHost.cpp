// The restart path in a process of its own. Started as
//   onboarding_restart_host STATE_DIR ARGS...
// the first instance shows an Accessibility step and presses "Restart": the
// real launcher starts this executable again with the same arguments, and the
// real quit follows. The second instance (STATE_DIR/pressed exists) records
// how it was started, waits for the first to be gone, and exits.
#include "OnboardingPlatform.h"
#include "OnboardingStepView.h"
#include "PermissionProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <unistd.h>

namespace {

qint64 monotonicMs()
{
    QElapsedTimer t;
    t.start();
    return t.msecsSinceReference();
}

void writeFile(const QString &path, const QStringList &lines)
{
    QFile f(path + QStringLiteral(".tmp"));
    f.open(QIODevice::WriteOnly);
    f.write(lines.join(QLatin1Char('\n')).toUtf8());
    f.close();
    QFile::rename(path + QStringLiteral(".tmp"), path);
}

class NotTrusted final : public platform::PermissionProbe {
public:
    bool isAccessibilityTrusted() override { return false; }
    int microphoneAuthorizationStatus() override { return 2; }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QFile pressed(dir + QStringLiteral("/pressed"));

    if (pressed.exists()) {
        pressed.open(QIODevice::ReadOnly);
        const pid_t first = pid_t(pressed.readLine().trimmed().toLongLong());
        QStringList record{QString::number(monotonicMs()), QString::number(getpid()), QString::number(getppid()),
                           QString::number(getsid(0))};
        record << QCoreApplication::arguments().mid(1);
        writeFile(dir + QStringLiteral("/second"), record);
        // The single-instance rule will make a new instance wait like this.
        const qint64 deadline = monotonicMs() + 5000;
        while (kill(first, 0) == 0 && monotonicMs() < deadline)
            QThread::msleep(10);
        writeFile(dir + QStringLiteral("/second-done"), {kill(first, 0) == 0 ? QStringLiteral("first still running")
                                                                              : QStringLiteral("first gone")});
        return 0;
    }

    auto step = OnboardingStepView::create(PermissionType::accessibility, [] {},
                                           OnboardingPlatform::system(std::make_shared<NotTrusted>()));
    QTimer::singleShot(0, &app, [&] {
        writeFile(dir + QStringLiteral("/pressed"),
                  {QString::number(getpid()), QString::number(getsid(0)), QString::number(monotonicMs())});
        step->restartApp();
    });
    const int status = app.exec();
    writeFile(dir + QStringLiteral("/quit"), {QString::number(monotonicMs())});
    return status;
}
