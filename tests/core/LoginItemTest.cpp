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

// After the first registration the user owns the entry: one switched off (by
// any of the keys desktops use) stays exactly as it is; one still on follows
// the program when it moves, and keeps everything else the user put in it.
TEST_F(LoginItemTest, AnEntrySwitchedOffStaysOffAndOneStillOnFollowsAMovedProgram)
{
    const QByteArray oldExec = QByteArray::fromStdString(platform::quoteDesktopExecArgument("/old place/PelloraDedurev"));
    const QByteArray newExec =
        QByteArray::fromStdString(platform::quoteDesktopExecArgument(QCoreApplication::applicationFilePath().toStdString()));
    struct Case {
        const char *name;
        std::function<QByteArray(QByteArray)> edit; // what the user did to the registered entry
        bool followsTheProgram;
    };
    const auto appended = [](const char *lines) { return [lines](QByteArray t) { return t + lines; }; };
    const auto replaced = [](const char *from, const char *to) {
        return [from, to](QByteArray t) { return t.replace(from, to); };
    };
    const std::vector<Case> cases = {
        {"Hidden=true", appended("Hidden=true\n"), false},
        {"Hidden = true, spaced", appended("Hidden = true\n"), false},
        {"GNOME switch off", replaced("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"), false},
        {"MATE switch off", appended("X-MATE-Autostart-enabled=false\n"), false},
        {"still on", appended(""), true},
        {"Hidden=false", appended("Hidden=false\n"), true},
        {"Hidden=true of another group", appended("\n[Desktop Action quiet]\nHidden=true\n"), true},
        {"arguments of the user's", replaced("\nTerminal", " --quiet\nTerminal"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(entryPath());
        UserDefaults::setBool(QStringLiteral("loginItemRegistered"), true);
        ASSERT_EQ(platform::registerAutostart("PelloraDedurev", "PelloraDedurev", "/old place/PelloraDedurev"),
                  std::nullopt);
        QFile f(entryPath());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray edited = c.edit(f.readAll() + "X-GNOME-Autostart-Delay=5\n# the user's note\n");
        f.close();
        ASSERT_TRUE(edited.contains("Exec=" + oldExec));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(edited);
        f.close();

        testsupport::StdoutCapture out;
        registerLoginItem(); // a later launch, from another place
        EXPECT_EQ(out.text().toStdString(), "");
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray after = f.readAll();
        f.close();
        EXPECT_EQ(after.toStdString(),
                  (c.followsTheProgram ? QByteArray(edited).replace("Exec=" + oldExec, "Exec=" + newExec) : edited)
                      .toStdString());
    }

    // Removed: stays removed. Unreadable: left alone, and nothing is logged.
    ASSERT_TRUE(QFile::remove(entryPath()));
    for (bool unreadable : {false, true}) {
        if (unreadable) {
            ASSERT_TRUE(QDir().mkpath(entryPath()));
        }
        testsupport::StdoutCapture out;
        registerLoginItem();
        EXPECT_EQ(out.text().toStdString(), "");
        EXPECT_EQ(QFileInfo(entryPath()).isDir(), unreadable);
        EXPECT_EQ(QFileInfo::exists(entryPath()), unreadable);
    }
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
    ASSERT_EQ(platform::refreshAutostart("PelloraDedurev", after.toStdString()), std::nullopt);
    QFile entry(entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(entry.readAll()).contains(QStringLiteral("Exec=\"") + after + QStringLiteral("\"\n")));
    EXPECT_TRUE(launch());
    const QDateTime written = QFileInfo(entryPath()).lastModified();
    ASSERT_EQ(platform::refreshAutostart("PelloraDedurev", after.toStdString()), std::nullopt);
    EXPECT_EQ(QFileInfo(entryPath()).lastModified(), written);

    // Removed by the user: a refresh does not bring it back.
    ASSERT_TRUE(QFile::remove(entryPath()));
    ASSERT_EQ(platform::refreshAutostart("PelloraDedurev", before.toStdString()), std::nullopt);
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
