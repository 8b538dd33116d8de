// The API key with a keyring that the session bus starts on demand (D-Bus
// activation, as Debian desktops do), with a keyring that answers late or
// never, one that was restarted, and none at all. Each step runs in a process
// of its own on a bus of the test's own.
#include "FakePelloraServer.h"
#include "PrivateSessionBus.h"
#include "TestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>

// Readable failures: texts as text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace std::chrono_literals;

const QString kProbe = QStringLiteral(API_KEY_PROBE);
const QByteArray kMeReply = R"({"username":"ada","email":"ada@example.org"})";

// The probe run as a client of `bus` while this process's event loop turns
// (so the stand-in service answers it), read line by line.
class ProbeRun {
public:
    ProbeRun(const PrivateSessionBus &bus, const QStringList &arguments)
    {
        m_process.setProcessEnvironment(bus.clientEnvironment());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(kProbe, arguments);
    }
    ~ProbeRun()
    {
        m_process.closeWriteChannel();
        if (!testsupport::waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 5s)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // The rest of the next line that starts with `prefix`; absent when none
    // came within `timeout` or the probe ended first.
    std::optional<QString> line(const QString &prefix, std::chrono::milliseconds timeout = 30s)
    {
        const auto found = testsupport::nextLine(m_process, m_buffer, prefix.toUtf8(), timeout);
        return found ? std::optional<QString>(QString::fromUtf8(*found)) : std::nullopt;
    }
    void next() { m_process.write("next\n"); }

private:
    QProcess m_process;
    QByteArray m_buffer;
};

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
    const QStringList lines = output.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.filter(QStringLiteral("[PelloraService] the keyring has not answered")).size(), 1)
        << output.toStdString();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^returned_ms=(\\d+) longest_gap_ms=(\\d+) key=(.*)$")).match(lines.last());
    ASSERT_TRUE(m.hasMatch()) << output.toStdString();
    // A restore that waited for the keyring would take the whole 1500 ms
    // bound; the margin below it is for a busy machine.
    EXPECT_LT(m.captured(1).toInt(), 1000) << "restoreSavedKey waited for the keyring";
    EXPECT_LT(m.captured(2).toInt(), 1000) << "the main loop stood still";
    EXPECT_EQ(m.captured(3), QStringLiteral("absent"));
}

// A keyring that answers only after the launch has stopped waiting still
// gives the key: the launch says once that it goes on without it, and the
// account is checked as soon as the key arrives.
TEST_F(KeyringOnDemandTest, AKeyTheKeyringGivesAfterTheLaunchBoundIsStillUsed)
{
    FakePelloraServer server;
    server.setReply("GET", "/api/dedurev/me", FakePelloraServer::Reply::json(200, kMeReply));
    ASSERT_EQ(bus.runClient(kProbe, {QStringLiteral("save"), QStringLiteral("sk-late")}), QStringLiteral("save=true"));
    const qint64 keyring = bus.keyringPid();
    ASSERT_GT(keyring, 0);
    ASSERT_EQ(::kill(pid_t(keyring), SIGSTOP), 0); // the fixture lets it go again

    ProbeRun probe(bus, {QStringLiteral("account"), server.url().toString(), QStringLiteral("1500")});
    const auto bound = probe.line(QStringLiteral("[PelloraService] "));
    ASSERT_TRUE(bound) << "no line when the launch stopped waiting";
    EXPECT_EQ(*bound, QStringLiteral("the keyring has not answered within 1500 ms \u2014 the saved API key is used "
                                     "when it does"));
    EXPECT_TRUE(server.requests().isEmpty());

    ASSERT_EQ(::kill(pid_t(keyring), SIGCONT), 0);
    const auto connected = probe.line(QStringLiteral("connected "));
    ASSERT_TRUE(connected) << "the late key was dropped";
    EXPECT_EQ(*connected, QStringLiteral("user=ada key=sk-late"));
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().header("Authorization"), QByteArray("Bearer sk-late"));
}

// The keyring daemon restarted after the launch had talked to it: the key
// the user then validates is stored all the same (the store is tried again
// over a new connection), so the next login has the account.
TEST_F(KeyringOnDemandTest, AKeyValidatedAfterTheKeyringRestartedIsStored)
{
    FakePelloraServer server;
    server.setReply("GET", "/api/dedurev/me", FakePelloraServer::Reply::json(200, kMeReply));
    ProbeRun probe(bus, {QStringLiteral("validate"), server.url().toString(), QStringLiteral("pellora_after_restart")});
    ASSERT_EQ(probe.line(QStringLiteral("launched ")), QStringLiteral("key=absent"));
    const qint64 keyring = bus.keyringPid();
    ASSERT_GT(keyring, 0);
    ASSERT_EQ(::kill(pid_t(keyring), SIGTERM), 0);
    ASSERT_TRUE(testsupport::waitUntil([&] { return bus.keyringPid() == 0; }, 10s));

    probe.next();
    EXPECT_EQ(probe.line(QStringLiteral("validated ")), QStringLiteral("state=connected error="));
    EXPECT_EQ(probe.line(QStringLiteral("load=")), QStringLiteral("pellora_after_restart"));

    ASSERT_TRUE(bus.restart());
    EXPECT_EQ(bus.runClient(kProbe, {QStringLiteral("load")}), QStringLiteral("load=pellora_after_restart"));
}

// Where no keyring keeps the key, the account is not connected on it: the
// preferences say why and keep the typed key.
TEST(KeyringMissing, AKeyNoKeyringStoresIsNotShownAsSaved)
{
    if (!testsupport::inDesktopSession())
        GTEST_SKIP() << "needs the desktop session's tools";
    PrivateSessionBus bare(false);
    ASSERT_TRUE(bare.ok());
    FakePelloraServer server;
    server.setReply("GET", "/api/dedurev/me", FakePelloraServer::Reply::json(200, kMeReply));
    ProbeRun probe(bare, {QStringLiteral("validate"), server.url().toString(), QStringLiteral("pellora_nowhere")});
    ASSERT_EQ(probe.line(QStringLiteral("launched ")), QStringLiteral("key=absent"));
    probe.next();
    EXPECT_EQ(probe.line(QStringLiteral("validated ")),
              QStringLiteral("state=keyEntry error=The key could not be saved in the keyring."));
    EXPECT_EQ(server.requests().size(), 1) << "the key is checked with the service first";
}

} // namespace
