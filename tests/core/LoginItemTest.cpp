#include "Autostart.h"
#include "LoginItem.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QDateTime>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

class LoginItemTest : public ::testing::Test {
protected:
    testsupport::IsolatedHome home;
    QString entryPath() const { return QString::fromStdString(platform::autostartEntryPath("PelloraDedurev")); }
    bool flag() const { return UserDefaults::boolValue(QStringLiteral("loginItemRegistered")).value_or(false); }
};

TEST_F(LoginItemTest, RegistersOnceAndNeverAgain)
{
    testsupport::StdoutCapture out;
    registerLoginItem();
    ASSERT_TRUE(QFile::exists(entryPath()));
    EXPECT_TRUE(flag());
    QFile f(entryPath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString entry = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(entry.contains(QStringLiteral("Exec=\"") + QCoreApplication::applicationFilePath() + "\""));
    EXPECT_TRUE(entry.startsWith(QStringLiteral("[Desktop Entry]\n")));

    // The user removes the entry: a later launch does not bring it back.
    ASSERT_TRUE(QFile::remove(entryPath()));
    registerLoginItem();
    EXPECT_FALSE(QFile::exists(entryPath()));
    EXPECT_EQ(out.text(), QString());
}

TEST_F(LoginItemTest, FailureLogsOneLineLeavesTheFlagAndRetriesNextTime)
{
    // A file where the autostart folder should be makes the registration fail.
    QDir().mkpath(home.configHome());
    {
        QFile blocker(home.configHome() + QStringLiteral("/autostart"));
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    {
        testsupport::StdoutCapture out;
        registerLoginItem();
        const QStringList lines = out.text().split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Login item registration failed: ")));
        EXPECT_GT(lines[0].size(), QStringLiteral("Login item registration failed: ").size());
    }
    EXPECT_FALSE(flag());

    ASSERT_TRUE(QFile::remove(home.configHome() + QStringLiteral("/autostart")));
    registerLoginItem();
    EXPECT_TRUE(flag());
    EXPECT_TRUE(QFile::exists(entryPath()));
}

// The entry must be one a GLib launcher (what GNOME, Cinnamon and Xfce start
// login items with) accepts and runs, also for a program whose path holds '%',
// and it must follow the program when it moves.
TEST_F(LoginItemTest, AGLibLauncherStartsTheEntryAndItFollowsAMovedProgram)
{
    if (QStandardPaths::findExecutable(QStringLiteral("gio")).isEmpty())
        GTEST_SKIP() << "needs gio (libglib2.0-bin)";
    QTemporaryDir dir;
    const QString marker = dir.filePath(QStringLiteral("started"));
    const auto makeProgram = [&](const QString &folder) {
        QDir().mkpath(folder);
        const QString program = folder + QStringLiteral("/app");
        QFile f(program);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("#!/bin/sh\necho \"$0\" >> '%1'\n").arg(marker).toUtf8());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return program;
    };
    const auto launch = [&] {
        QFile::remove(marker);
        QProcess gio;
        gio.start(QStringLiteral("gio"), {QStringLiteral("launch"), entryPath()});
        EXPECT_TRUE(gio.waitForFinished(10000));
        EXPECT_EQ(gio.exitCode(), 0) << gio.readAllStandardError().toStdString();
        return testsupport::waitUntil([&] { return QFile::exists(marker); });
    };

    for (const QString folder : {QStringLiteral("/100% sure/bin"), QStringLiteral("/plain/bin")}) {
        SCOPED_TRACE(folder.toStdString());
        const QString program = makeProgram(dir.path() + folder);
        ASSERT_EQ(platform::registerAutostart("PelloraDedurev", "PelloraDedurev", program.toStdString()), std::nullopt);
        EXPECT_TRUE(launch());
    }

    // Registered from one place, then the program moves: the next refresh
    // points the entry at the new place; an unchanged entry is left alone.
    const QString before = makeProgram(dir.path() + QStringLiteral("/old 50%"));
    ASSERT_EQ(platform::registerAutostart("PelloraDedurev", "PelloraDedurev", before.toStdString()), std::nullopt);
    const QString after = makeProgram(dir.path() + QStringLiteral("/new"));
    ASSERT_EQ(platform::refreshAutostart("PelloraDedurev", "PelloraDedurev", after.toStdString()), std::nullopt);
    QFile entry(entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(entry.readAll()).contains(QStringLiteral("Exec=\"") + after + QStringLiteral("\"\n")));
    EXPECT_TRUE(launch());
    const QDateTime written = QFileInfo(entryPath()).lastModified();
    ASSERT_EQ(platform::refreshAutostart("PelloraDedurev", "PelloraDedurev", after.toStdString()), std::nullopt);
    EXPECT_EQ(QFileInfo(entryPath()).lastModified(), written);

    // Removed by the user: a refresh does not bring it back.
    ASSERT_TRUE(QFile::remove(entryPath()));
    ASSERT_EQ(platform::refreshAutostart("PelloraDedurev", "PelloraDedurev", before.toStdString()), std::nullopt);
    EXPECT_FALSE(QFile::exists(entryPath()));
}

TEST(DesktopEntryQuoting, OddPathsSurviveAsOneArgument)
{
    // The quoting a desktop launcher undoes: check it through a shell-free
    // reading of the rules (value unescape, then argument unquote).
    struct Case {
        const char *path;
        const char *exec;
    } cases[] = {
        {"/usr/bin/app", R"("/usr/bin/app")"},
        {"/opt/my app/bin", R"("/opt/my app/bin")"},
        {"/opt/100%/app", R"("/opt/100%%/app")"},
        {"/opt/$HOME/a\"b", R"("/opt/\\$HOME/a\\"b")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform::quoteDesktopExecArgument(c.path), c.exec) << c.path;
}

TEST(MicrophoneRequest, AnswersFromTheAudioServer)
{
    if (!testsupport::inDesktopSession())
        GTEST_SKIP() << "needs the desktop session";
    bool answered = false;
    bool granted = false;
    auto task = [&]() -> QCoro::Task<void> {
        auto request = requestMicrophoneAccess();
        granted = co_await request;
        answered = true;
    };
    auto running = task();
    ASSERT_TRUE(testsupport::waitUntil([&] { return answered; }));
    EXPECT_TRUE(granted);

    const QByteArray saved = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/pulse.sock");
    answered = false;
    auto refused = task();
    ASSERT_TRUE(testsupport::waitUntil([&] { return answered; }));
    EXPECT_FALSE(granted);
    qputenv("PULSE_SERVER", saved);
}

} // namespace
