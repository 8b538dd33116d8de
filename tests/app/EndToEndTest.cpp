// One dictation through the real executable: the right Super key held with
// XTest while espeak-ng's clip plays into the null sink; the fixture speech
// model transcribes it (its words are noise), the clean-up model is absent so
// the raw text is used, the text lands in a test window and the store.
#include "ModelContainer.h"
#include "ModelContext.h"
#include "TestSupport.h"
#include "XInjector.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class LineReader {
public:
    explicit LineReader(QProcess &p)
        : m_process(p)
    {
    }
    // Waits for a line of standard output that starts with `prefix`.
    std::optional<QString> waitFor(const QString &prefix, std::chrono::milliseconds timeout)
    {
        std::optional<QString> found;
        testsupport::waitUntil(
            [&] {
                m_buffer += QString::fromUtf8(m_process.readAllStandardOutput());
                const QStringList lines = m_buffer.split(QLatin1Char('\n'));
                for (int i = m_consumed; i < lines.size() - 1; ++i) {
                    if (lines[i].startsWith(prefix)) {
                        m_consumed = i + 1;
                        found = lines[i];
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }
    QString all()
    {
        m_buffer += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_buffer;
    }

private:
    QProcess &m_process;
    QString m_buffer;
    int m_consumed = 0;
};

bool run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session (make test)";
        ASSERT_TRUE(home.isValid());
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
        // The instance lock and socket of this test's own.
        ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral("run"))));
        QFile::setPermissions(home.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
        // Nothing leaves the machine: the account and the model hub point at a
        // closed local port, so the clean-up model cannot load and raw text is used.
        env.insert(QStringLiteral("PELLORA_BASE_URL"), QStringLiteral("http://127.0.0.1:9/"));
        env.insert(QStringLiteral("HF_ENDPOINT"), QStringLiteral("http://127.0.0.1:9"));

        // The speech model is already where the engine keeps it.
        const QString models = home.filePath(QStringLiteral("data/huggingface/models/ggerganov/whisper.cpp"));
        ASSERT_TRUE(QDir().mkpath(models));
        ASSERT_TRUE(QFile::copy(QStringLiteral(SPEECH_FIXTURE_MODEL), models + QStringLiteral("/ggml-base.en.bin")));
    }

    void TearDown() override
    {
        for (QProcess *p : {&app, &target}) {
            if (p->state() != QProcess::NotRunning) {
                p->write("quit\n");
                p->terminate();
                if (!p->waitForFinished(3000))
                    p->kill();
                p->waitForFinished(3000);
            }
        }
    }

    // Starts the application again beside `app`; its exit code and output.
    std::pair<int, QString> startAgain(const QStringList &args = {})
    {
        QProcess again;
        again.setProcessEnvironment(env);
        again.start(QStringLiteral(PELLORA_APP_EXECUTABLE), args);
        if (!again.waitForFinished(20000)) {
            again.kill();
            again.waitForFinished(3000);
            return {-1, QStringLiteral("did not end")};
        }
        return {again.exitStatus() == QProcess::NormalExit ? again.exitCode() : -1,
                QString::fromUtf8(again.readAllStandardOutput())};
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    QProcess app;
    QProcess target;
};

TEST_F(EndToEndTest, HeldHotkeyDictatesIntoTheFrontWindowAndTheStore)
{
    const QString clip = home.filePath(QStringLiteral("clip.wav"));
    ASSERT_TRUE(run(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), clip, QStringLiteral("testing one two three")}));

    target.start(QStringLiteral(PELLORA_TARGET_APP), {QStringLiteral("target"), QStringLiteral("lineedit")});
    LineReader targetOut(target);
    ASSERT_TRUE(targetOut.waitFor(QStringLiteral("ready pid="), std::chrono::seconds(15))) << targetOut.all().toStdString();

    app.setProcessEnvironment(env);
    app.start(QStringLiteral(PELLORA_APP_EXECUTABLE), {});
    ASSERT_TRUE(app.waitForStarted(5000));
    LineReader appOut(app);
    // Time for the launch: services set up, the fixture model loaded.
    testsupport::spin(std::chrono::seconds(3));
    ASSERT_EQ(app.state(), QProcess::Running) << appOut.all().toStdString();

    // A second start hands over and ends; the first keeps the hotkey (below).
    const auto [code, output] = startAgain();
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_EQ(output, QStringLiteral("[PelloraDedurevApp] already running; handed over to the running instance\n"));

    testsupport::XInjector keys;
    ASSERT_TRUE(keys.ok());
    keys.press("Super_R");
    ASSERT_TRUE(appOut.waitFor(QStringLiteral("[App] recordingState changed to recording"), std::chrono::seconds(5)))
        << appOut.all().toStdString();
    QProcess player;
    player.start(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=50"), clip});
    ASSERT_TRUE(player.waitForFinished(15000));
    testsupport::spin(std::chrono::milliseconds(300));
    keys.release("Super_R");

    ASSERT_TRUE(appOut.waitFor(QStringLiteral("[App] recordingState changed to processing"), std::chrono::seconds(5)));
    ASSERT_TRUE(appOut.waitFor(QStringLiteral("[App] recordingState changed to idle"), std::chrono::seconds(60)))
        << appOut.all().toStdString();
    const QString log = appOut.all();
    std::printf("--- application log ---\n%s--- end ---\n", qPrintable(log));
    EXPECT_TRUE(log.contains(QStringLiteral("[AudioCaptureService] delivered "))) << log.toStdString();

    // The store holds the one dictation, raw text only (no clean-up model).
    auto container = ModelContainer::open(home.filePath(QStringLiteral("data/PelloraDedurev/default.store")));
    ASSERT_TRUE(container);
    ModelContext context(container);
    auto entries = context.fetchNewestFirst();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    const auto &entry = *entries->front();
    EXPECT_FALSE(entry.cleanedText().has_value());
    EXPECT_EQ(entry.syncStatus(), SyncStatus::unsaved);

    // And the same text arrived in the front window's field.
    target.write("state\n");
    auto state = targetOut.waitFor(QStringLiteral("state "), std::chrono::seconds(5));
    ASSERT_TRUE(state);
    const QStringList parts = state->split(QLatin1Char(' '));
    ASSERT_GE(parts.size(), 2);
    const QString line = QString::fromUtf8(QByteArray::fromBase64(parts[1].toLatin1()));
    EXPECT_TRUE(line.endsWith(entry.rawText())) << line.toStdString() << " vs " << entry.rawText().toStdString();
}

TEST_F(EndToEndTest, RestartedInstanceTakesOverOnceTheOldOneHasGone)
{
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(PELLORA_APP_EXECUTABLE), {});
    ASSERT_TRUE(app.waitForStarted(5000));
    testsupport::spin(std::chrono::seconds(2));
    ASSERT_EQ(app.state(), QProcess::Running);

    // The onboarding's restart: the new instance is started, the old one ends
    // half a second later.
    QProcess successor;
    successor.setProcessEnvironment(env);
    successor.start(QStringLiteral(PELLORA_APP_EXECUTABLE), {QStringLiteral("--take-over")});
    ASSERT_TRUE(successor.waitForStarted(5000));
    testsupport::spin(std::chrono::milliseconds(500));
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(5000));

    // The successor now runs as the one instance: a further start hands over to it.
    testsupport::spin(std::chrono::seconds(2));
    EXPECT_EQ(successor.state(), QProcess::Running) << successor.readAllStandardOutput().toStdString();
    const auto [code, output] = startAgain();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(output, QStringLiteral("[PelloraDedurevApp] already running; handed over to the running instance\n"));
    successor.terminate();
    successor.waitForFinished(5000);
}

} // namespace
