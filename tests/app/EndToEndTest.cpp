// Dictation through the real executable: the right Super key held with XTest
// while espeak-ng's clip plays into the null sink; the fixture speech model
// transcribes it (its words are noise), the clean-up model is absent so the
// raw text is used, the text lands in a test window and the store. One run
// goes the whole way a screen reader user goes, from the first launch's
// onboarding to the entry in the tray menu and the history window, driven
// from outside over the accessibility bus.
#include "ModelContainer.h"
#include "ModelContext.h"
#include "TestSupport.h"
#include "TrayHost.h"
#include "WindowTestSupport.h"
#include "XInjector.h"

#include <QDir>
#include <QRect>
#include <QScreen>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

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
        if (restoreAccessibility) {
            // As the session had it: no screen reader, the bus on.
            testsupport::setScreenReaderRunning(false);
            testsupport::setAccessibilityBus(true);
        }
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

    // espeak-ng's spoken clip.
    QString makeClip()
    {
        const QString clip = home.filePath(QStringLiteral("clip.wav"));
        return run(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), clip, QStringLiteral("testing one two three")})
            ? clip
            : QString();
    }

    // The front window: a line edit with the keyboard focus. With
    // `reportChanges` it prints each change of its text with the time.
    bool startTarget(bool reportChanges = false)
    {
        QProcessEnvironment targetEnv = QProcessEnvironment::systemEnvironment();
        if (reportChanges)
            targetEnv.insert(QStringLiteral("REPORT_CHANGES"), QStringLiteral("1"));
        target.setProcessEnvironment(targetEnv);
        target.start(QStringLiteral(PELLORA_TARGET_APP), {QStringLiteral("target"), QStringLiteral("lineedit")});
        return targetOut.waitFor(QStringLiteral("ready pid="), std::chrono::seconds(15)).has_value();
    }

    bool startApp()
    {
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(PELLORA_APP_EXECUTABLE), {});
        return app.waitForStarted(5000);
    }

    // The accessibility bus's own switch (IsEnabled) off, a screen reader
    // running or not; both put back as the session had them afterwards.
    void switchAccessibilityOff(bool screenReaderRunning)
    {
        restoreAccessibility = true;
        ASSERT_TRUE(testsupport::setScreenReaderRunning(screenReaderRunning));
        ASSERT_TRUE(testsupport::setAccessibilityBus(false));
    }

    // Starts the application while the bus is off and waits until it has
    // said so at launch.
    void startAppWithTheBusOff()
    {
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(appOut.waitFor(
            QStringLiteral("[AppDelegate] not ready at launch: the accessibility bus (AT-SPI) is not enabled"),
            std::chrono::seconds(20)))
            << appOut.all().toStdString();
    }

    // Holds the right Super key while `clip` plays and lets it go; the moment
    // it let go. Right after the services came up the hotkey may not be
    // grabbed yet: a press that starts no recording is let go and tried again.
    std::optional<std::chrono::steady_clock::time_point> dictate(const QString &clip)
    {
        testsupport::XInjector keys;
        if (!keys.ok())
            return std::nullopt;
        bool recording = false;
        for (int attempt = 0; attempt < 4 && !recording; ++attempt) {
            keys.press("Super_R");
            recording = appOut.waitFor(QStringLiteral("[App] recordingState changed to recording"),
                                       std::chrono::seconds(5))
                            .has_value();
            if (!recording)
                keys.release("Super_R");
        }
        if (!recording) {
            ADD_FAILURE() << "the held key started no recording\n" << appOut.all().toStdString();
            return std::nullopt;
        }
        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("--latency-msec=50"), clip});
        if (!player.waitForFinished(15000))
            ADD_FAILURE() << "paplay did not finish";
        testsupport::spin(std::chrono::milliseconds(300));
        const auto released = std::chrono::steady_clock::now();
        keys.release("Super_R");
        return released;
    }

    // The dictation that is through: back to idle, then the one entry of the
    // store (raw text only: there is no clean-up model).
    std::shared_ptr<DictationEntry> dictationThrough()
    {
        if (!appOut.waitFor(QStringLiteral("[App] recordingState changed to processing"), std::chrono::seconds(10))
            || !appOut.waitFor(QStringLiteral("[App] recordingState changed to idle"), std::chrono::seconds(60))) {
            ADD_FAILURE() << "the dictation did not end\n" << appOut.all().toStdString();
            return nullptr;
        }
        const QString log = appOut.all();
        std::printf("--- application log ---\n%s--- end ---\n", qPrintable(log));
        EXPECT_TRUE(log.contains(QStringLiteral("[AudioCaptureService] delivered "))) << log.toStdString();
        auto container = ModelContainer::open(home.filePath(QStringLiteral("data/PelloraDedurev/default.store")));
        if (!container)
            return nullptr;
        ModelContext context(container);
        auto entries = context.fetchNewestFirst();
        if (!entries || entries->size() != 1) {
            ADD_FAILURE() << "the store holds " << (entries ? entries->size() : 0) << " entries, not 1";
            return nullptr;
        }
        std::shared_ptr<DictationEntry> entry = entries->front();
        EXPECT_FALSE(entry->cleanedText().has_value());
        EXPECT_EQ(entry->syncStatus(), SyncStatus::unsaved);
        return entry;
    }

    // The target's line edit now.
    QString targetLine()
    {
        target.write("state\n");
        const auto state = targetOut.waitFor(QStringLiteral("state "), std::chrono::seconds(5));
        const QStringList parts = state ? state->split(QLatin1Char(' ')) : QStringList();
        return parts.size() >= 2 ? QString::fromUtf8(QByteArray::fromBase64(parts[1].toLatin1())) : QString();
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    QProcess app;
    QProcess target;
    LineReader appOut{app};
    LineReader targetOut{target};
    bool restoreAccessibility = false;
};

TEST_F(EndToEndTest, HeldHotkeyDictatesIntoTheFrontWindowAndTheStore)
{
    const QString clip = makeClip();
    ASSERT_FALSE(clip.isEmpty());
    ASSERT_TRUE(startTarget()) << targetOut.all().toStdString();
    ASSERT_TRUE(startApp());
    // The instance is listening for other starts once its socket is there.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return QFile::exists(home.filePath(QStringLiteral("run/PelloraDedurev.socket"))); }))
        << appOut.all().toStdString();
    ASSERT_EQ(app.state(), QProcess::Running) << appOut.all().toStdString();

    // A second start hands over and ends; the first keeps the hotkey (below).
    const auto [code, output] = startAgain();
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_EQ(output, QStringLiteral("[PelloraDedurevApp] already running; handed over to the running instance\n"));

    ASSERT_TRUE(dictate(clip));
    const std::shared_ptr<DictationEntry> entry = dictationThrough();
    ASSERT_TRUE(entry);

    // And the same text arrived in the front window's field.
    const QString line = targetLine();
    EXPECT_TRUE(line.endsWith(entry->rawText())) << line.toStdString() << " vs " << entry->rawText().toStdString();
}

// A logout's SIGTERM and a Ctrl+C's SIGINT end the application as its quit
// item does: a normal exit with status 0, not the death of the signal.
TEST_F(EndToEndTest, TermAndInterruptSignalsQuitNormally)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        ASSERT_TRUE(startApp());
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return QFile::exists(home.filePath(QStringLiteral("run/PelloraDedurev.socket"))); },
            std::chrono::seconds(20)))
            << appOut.all().toStdString();
        ASSERT_EQ(::kill(pid_t(app.processId()), signal), 0);
        ASSERT_TRUE(app.waitForFinished(20000)) << appOut.all().toStdString();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0);
        EXPECT_FALSE(QFile::exists(home.filePath(QStringLiteral("run/PelloraDedurev.socket"))));
    }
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

// The tree of the application `pid` once `ready` holds for it (within 30 s);
// the last tree read when it never does.
QList<testsupport::AtspiNode> atspiTreeOnce(qint64 pid,
                                            const std::function<bool(const QList<testsupport::AtspiNode> &)> &ready)
{
    QList<testsupport::AtspiNode> tree;
    testsupport::waitUntil(
        [&] {
            tree = testsupport::readAtspiNodes(QStringLiteral(ATSPI_TREE), pid);
            return ready(tree);
        },
        std::chrono::seconds(30));
    return tree;
}

bool holds(const QList<testsupport::AtspiNode> &nodes, const QString &role, const QString &name)
{
    return std::any_of(nodes.begin(), nodes.end(),
                       [&](const testsupport::AtspiNode &n) { return n.role == role && n.name == name; });
}

QString describe(const QList<testsupport::AtspiNode> &nodes)
{
    QString out;
    for (const testsupport::AtspiNode &n : nodes)
        out += QString(n.depth * 2, QLatin1Char(' ')) + n.role + QStringLiteral(": ") + n.name + QLatin1Char('\n');
    return out;
}

// The first launch as a screen reader user meets it. A screen reader runs, so
// the application's windows are on the accessibility bus, but the bus's own
// switch (IsEnabled) is off: the accessibility permission is missing and the
// onboarding opens. Everything after is done from this process over AT-SPI
// (buttons and menu items pressed through their Action interface) and XTest.
TEST_F(EndToEndTest, ScreenReaderUserGoesFromTheFirstLaunchToTheEntryInMenuAndHistory)
{
    const QString onboarding = QStringLiteral("Onboarding");
    const QString grant = QStringLiteral("Grant Permission");
    const QString button = QStringLiteral("push button");
    const QString clip = makeClip();
    ASSERT_FALSE(clip.isEmpty());

    ASSERT_NO_FATAL_FAILURE(switchAccessibilityOff(true));
    traytest::HostProcess trayer;
    ASSERT_TRUE(traytest::startTrayer(trayer));

    ASSERT_NO_FATAL_FAILURE(startAppWithTheBusOff());
    const qint64 pid = app.processId();

    // Step 1: Accessibility. Its button turns the bus on.
    auto tree = atspiTreeOnce(
        pid, [&](const auto &t) { return holds(testsupport::atspiWindowContent(t, onboarding), button, grant); });
    auto window = testsupport::atspiWindowContent(tree, onboarding);
    ASSERT_TRUE(holds(window, QStringLiteral("label"), QStringLiteral("Step 1 of 2"))) << describe(tree).toStdString();
    ASSERT_TRUE(holds(window, QStringLiteral("heading"), QStringLiteral("Accessibility")));
    ASSERT_TRUE(testsupport::pressOverAtspi(QStringLiteral(ATSPI_TREE), pid, onboarding, button, grant));

    // Step 2: Microphone. The session's audio server was there at launch, so
    // the step takes the granted microphone by itself and "All Set!" follows;
    // "Get Started" closes the window for good.
    // (The completion view's items come on the bus one by one: wait for all.)
    tree = atspiTreeOnce(pid, [&](const auto &t) {
        const auto content = testsupport::atspiWindowContent(t, onboarding);
        return holds(content, QStringLiteral("heading"), QStringLiteral("All Set!"))
            && holds(content, button, QStringLiteral("Get Started"));
    });
    ASSERT_TRUE(holds(testsupport::atspiWindowContent(tree, onboarding), button, QStringLiteral("Get Started")))
        << describe(tree).toStdString();
    // The step counter faded out with the step: nothing reads it out any more.
    tree = atspiTreeOnce(pid, [&](const auto &t) {
        return !holds(testsupport::atspiWindowContent(t, onboarding), QStringLiteral("label"),
                      QStringLiteral("Step 2 of 2"));
    });
    EXPECT_FALSE(holds(testsupport::atspiWindowContent(tree, onboarding), QStringLiteral("label"),
                       QStringLiteral("Step 2 of 2")))
        << describe(tree).toStdString();
    const QString getStarted = QStringLiteral("Get Started");
    ASSERT_TRUE(testsupport::pressOverAtspi(QStringLiteral(ATSPI_TREE), pid, onboarding, button, getStarted));
    tree = atspiTreeOnce(
        pid, [&](const auto &t) { return !t.isEmpty() && !holds(t, QStringLiteral("frame"), onboarding); });
    ASSERT_FALSE(holds(tree, QStringLiteral("frame"), onboarding)) << describe(tree).toStdString();
    {
        QSettings settings(home.filePath(QStringLiteral("config/Pellora/PelloraDedurev.ini")), QSettings::IniFormat);
        EXPECT_TRUE(settings.value(QStringLiteral("hasLaunchedBefore")).toBool());
    }

    // A dictation into the front window, timed from the key's release to the
    // text's arrival in the field.
    ASSERT_TRUE(startTarget(true)) << targetOut.all().toStdString();
    const auto released = dictate(clip);
    ASSERT_TRUE(released);
    const std::shared_ptr<DictationEntry> entry = dictationThrough();
    ASSERT_TRUE(entry);
    // The first change that shows the whole text.
    std::optional<std::chrono::steady_clock::time_point> inserted;
    while (!inserted) {
        const auto change = targetOut.waitFor(QStringLiteral("changed "), std::chrono::seconds(5));
        ASSERT_TRUE(change) << "the text never reached the front window";
        const QStringList parts = change->split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 3) << change->toStdString();
        if (QString::fromUtf8(QByteArray::fromBase64(parts[2].toLatin1())) == entry->rawText())
            inserted = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(parts[1].toLongLong()));
    }
    EXPECT_EQ(targetLine(), entry->rawText());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*inserted - *released);
    std::printf("time from key release to inserted text: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_GT(took.count(), 0);

    // The entry in the tray menu: a right click on the icon in the tray, the
    // menu read over AT-SPI as it shows, and its "View All History..." pressed.
    QRect icon;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return !(icon = traytest::embeddedIconRectOf(pid, trayer.process().processId())).isEmpty(); }))
        << "the tray icon never reached the tray";
    testsupport::AtspiMenuReader menu;
    ASSERT_TRUE(menu.start(QStringLiteral(ATSPI_TREE), pid, QStringLiteral("View All History...")));
    ASSERT_TRUE(traytest::clickAt(icon.center().x(), icon.center().y(), 3));
    const QList<QPair<QString, QString>> items = menu.items();
    ASSERT_FALSE(items.isEmpty()) << menu.errors().toStdString();
    QString menuText;
    for (const auto &[role, name] : items)
        menuText += role + QStringLiteral(": ") + name + QLatin1Char('\n');
    const QString entryItemStart = entry->preview() + QLatin1Char('\t');
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const auto &item) {
        return item.first == QStringLiteral("menu item") && item.second.startsWith(entryItemStart);
    })) << menuText.toStdString()
        << menu.errors().toStdString();
    EXPECT_EQ(items.back(), qMakePair(QStringLiteral("menu item"), QStringLiteral("Quit Pellora Zaveviv")))
        << menuText.toStdString();
    // Chosen, the item closes its menu, which would hold the keyboard otherwise.
    EXPECT_TRUE(menu.closedAfterPress());

    // The entry in "Recent Dictations", opened from the menu.
    const QString history = QStringLiteral("Recent Dictations");
    const QString rowEnd = QStringLiteral(", ") + entry->preview() + QStringLiteral(", unsaved");
    auto hasRow = [&](const QList<testsupport::AtspiNode> &t) {
        const auto rows = testsupport::atspiWindowContent(t, history);
        return std::any_of(rows.begin(), rows.end(), [&](const testsupport::AtspiNode &n) {
            return n.role == QStringLiteral("list item") && n.name.endsWith(rowEnd);
        });
    };
    tree = atspiTreeOnce(pid, hasRow);
    EXPECT_TRUE(hasRow(tree)) << describe(tree).toStdString();
    traytest::grabScreen(QGuiApplication::primaryScreen()->geometry())
        .save(testsupport::screenshotFolder() + QStringLiteral("/end-to-end-history.png"));
}

// Started at login before the desktop's accessibility is on: neither switch
// of the accessibility bus is on, so the permission is missing and the
// onboarding opens at its first step. The switch is then turned on from
// outside, as the desktop does a little later. The same process becomes
// readable over AT-SPI, and its onboarding follows the permission that came:
// the first step takes it and, the microphone being there, "All Set!" comes.
TEST_F(EndToEndTest, AccessibilitySwitchedOnAfterLaunchIsFollowedWithoutARestart)
{
    const QString onboarding = QStringLiteral("Onboarding");
    ASSERT_NO_FATAL_FAILURE(switchAccessibilityOff(false));
    ASSERT_NO_FATAL_FAILURE(startAppWithTheBusOff());
    const qint64 pid = app.processId();
    // The onboarding is on the screen before the switch.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            QProcess search;
            search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--pid"),
                                                      QString::number(pid), QStringLiteral("--name"),
                                                      QStringLiteral("^Onboarding$")});
            search.waitForFinished(5000);
            return !search.readAllStandardOutput().trimmed().isEmpty();
        },
        std::chrono::seconds(20)));
    testsupport::spin(std::chrono::seconds(1));

    ASSERT_TRUE(testsupport::setAccessibilityBus(true));
    const auto tree = atspiTreeOnce(pid, [&](const auto &t) {
        const auto content = testsupport::atspiWindowContent(t, onboarding);
        return holds(content, QStringLiteral("heading"), QStringLiteral("All Set!"))
            && holds(content, QStringLiteral("push button"), QStringLiteral("Get Started"));
    });
    EXPECT_TRUE(holds(tree, QStringLiteral("frame"), onboarding)) << describe(tree).toStdString();
    const auto window = testsupport::atspiWindowContent(tree, onboarding);
    EXPECT_TRUE(holds(window, QStringLiteral("heading"), QStringLiteral("All Set!"))) << describe(tree).toStdString();
    EXPECT_TRUE(holds(window, QStringLiteral("push button"), QStringLiteral("Get Started")))
        << describe(tree).toStdString();
    EXPECT_TRUE(appOut.all().contains(QStringLiteral("[PermissionWatcher] permissions refreshed")))
        << appOut.all().toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);
    EXPECT_EQ(app.processId(), pid) << "the same instance, not a restarted one";
}

} // namespace
