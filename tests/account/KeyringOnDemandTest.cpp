// The API key with a keyring that the session bus starts on demand (D-Bus
// activation, as Debian desktops do), and with a keyring that never answers.
// Each step runs in a process of its own on a bus of the test's own.
#include "PrivateSessionBus.h"
#include "TestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

namespace {

const QString kProbe = QStringLiteral(API_KEY_PROBE);

class KeyringOnDemandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session's tools";
        ASSERT_TRUE(bus.ok());
    }

    PrivateSessionBus bus{true};
};

TEST_F(KeyringOnDemandTest, KeySavedInOneLoginIsReadInTheNext)
{
    ASSERT_EQ(bus.keyringPid(), 0) << "nothing runs before it is asked for";
    EXPECT_EQ(bus.runClient(kProbe, {QStringLiteral("save"), QStringLiteral("sk-on-demand-1")}), QStringLiteral("save=true"));
    EXPECT_GT(bus.keyringPid(), 0) << "the bus started the keyring";

    // A new login: the keyring is not running until asked again.
    ASSERT_TRUE(bus.restart());
    ASSERT_EQ(bus.keyringPid(), 0);
    EXPECT_EQ(bus.runClient(kProbe, {QStringLiteral("load")}), QStringLiteral("load=sk-on-demand-1"));

    // And the launch's own restore finds it the same way.
    ASSERT_TRUE(bus.restart());
    const QString restored = bus.runClient(kProbe, {QStringLiteral("restore"), QStringLiteral("10000")});
    EXPECT_TRUE(restored.endsWith(QStringLiteral(" key=sk-on-demand-1"))) << restored.toStdString();
}

// A keyring that holds its name but never answers: the restore returns at
// once, the main loop keeps turning, and the load is given up on in time.
TEST_F(KeyringOnDemandTest, ALaunchNeverWaitsForAKeyringThatDoesNotAnswer)
{
    ASSERT_EQ(bus.runClient(kProbe, {QStringLiteral("save"), QStringLiteral("sk-unreachable")}), QStringLiteral("save=true"));
    const qint64 keyring = bus.keyringPid();
    ASSERT_GT(keyring, 0);
    ASSERT_EQ(::kill(pid_t(keyring), SIGSTOP), 0); // the fixture lets it go again

    const QString output = bus.runClient(kProbe, {QStringLiteral("restore"), QStringLiteral("1500")});
    ASSERT_FALSE(output.isNull()) << "the restore did not end";
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^returned_ms=(\\d+) longest_gap_ms=(\\d+) key=(.*)$")).match(output);
    ASSERT_TRUE(m.hasMatch()) << output.toStdString();
    EXPECT_LT(m.captured(1).toInt(), 200) << "restoreSavedKey waited for the keyring";
    EXPECT_LT(m.captured(2).toInt(), 500) << "the main loop stood still";
    EXPECT_EQ(m.captured(3), QStringLiteral("absent"));
}

} // namespace
