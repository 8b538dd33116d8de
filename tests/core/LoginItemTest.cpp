#include "Autostart.h"
#include "LoginItem.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QProcess>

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
