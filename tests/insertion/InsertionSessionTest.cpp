// The real insertion paths against another process: AT-SPI into a focused
// Qt field, the clipboard paste when AT-SPI cannot insert, and the clipboard
// given back exactly as it was. Needs the desktop session (make test).
#include "AppState.h"
#include "SyntheticKeys.h"
#include "SystemInjector.h"
#include "TestSupport.h"
#include "TextInjectionService.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QClipboard>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

const QString kTargetApp = QStringLiteral(PELLORA_BINARY_DIR "/tests/insertion/insertion_target_app");

// One run of the target application (see TargetApp.cpp). Every wait runs the
// event loop, so this process keeps serving the clipboard it may own.
class Helper {
public:
    explicit Helper(const QStringList &args)
    {
        m_process.setProgram(kTargetApp);
        m_process.setArguments(args);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
    }
    ~Helper()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.write("quit\n");
        if (!waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 3s))
            m_process.kill();
        waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, 1s);
    }

    // The next line that starts with `prefix` (without it), or nullopt after `timeout`.
    std::optional<QByteArray> line(const QByteArray &prefix, std::chrono::milliseconds timeout = 10s)
    {
        std::optional<QByteArray> found;
        waitUntil([&] {
            m_buffer += m_process.readAllStandardOutput();
            qsizetype nl;
            while ((nl = m_buffer.indexOf('\n')) >= 0) {
                QByteArray l = m_buffer.left(nl);
                m_buffer.remove(0, nl + 1);
                if (l.startsWith(prefix)) {
                    found = l.mid(prefix.size());
                    return true;
                }
            }
            return m_process.state() == QProcess::NotRunning && m_process.bytesAvailable() == 0;
        }, timeout);
        return found;
    }
    void send(const QByteArray &command) { m_process.write(command + '\n'); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_buffer;
};

// The target window; its process id once it is ready.
class Target : public Helper {
public:
    explicit Target(const QStringList &args) : Helper(QStringList{QStringLiteral("target")} + args)
    {
        if (auto ready = line("ready pid="))
            pid = ready->toInt();
    }
    // The line edit's and the text edit's text now.
    std::pair<QString, QString> texts()
    {
        send("state");
        const auto state = line("state ");
        if (!state)
            return {};
        const QList<QByteArray> parts = state->split(' ');
        return {QString::fromUtf8(QByteArray::fromBase64(parts.value(0))),
                QString::fromUtf8(QByteArray::fromBase64(parts.value(1)))};
    }
    QString lineEdit() { return texts().first; }
    QString textEdit() { return texts().second; }

    int32_t pid = 0;
};

// What another application sees on the clipboard: "TYPE BASE64" per MIME
// type, one per line.
std::string clipboardSeenFromOutside()
{
    Helper dump({QStringLiteral("dump")});
    QByteArrayList lines;
    while (auto l = dump.line("", 10s)) {
        if (*l == "end")
            return lines.join('\n').toStdString();
        lines.append(*l);
    }
    return "dump did not finish";
}

class InsertionSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session (make test)";
    }

    // Runs one inject with `pid` as the front application.
    void inject(const QString &text, std::optional<int32_t> pid, std::shared_ptr<Injecting> injector = nullptr)
    {
        state.setTargetAppPID(pid);
        state.setLastInjectionStatus(std::nullopt);
        TextInjectionService service(&state, std::move(injector));
        QCoro::waitFor(service.inject(text));
    }
    std::optional<QString> status() const { return state.lastInjectionStatus(); }

    testsupport::IsolatedHome home;
    AppState state;
};

TEST_F(InsertionSessionTest, InsertsIntoFocusedFieldThroughAccessibility)
{
    const QString thumb = QStringLiteral("\U0001F44D\U0001F3FD");
    struct Row {
        const char *name;
        QStringList target;
        QString text;
        QString expected;
        bool inTextEdit;
    };
    const Row rows[] = {
        {"selection in a line edit is replaced", {"lineedit", "abc def ghi", "4", "7"}, "new", "abc new ghi", false},
        {"caret at the end of a text edit", {"textedit", "xyz"}, QStringLiteral(" é%1 ok").arg(thumb), QStringLiteral("xyz é%1 ok").arg(thumb), true},
        {"2001 emoji arrive as 2000", {"lineedit", ""}, thumb.repeated(2001), thumb.repeated(2000), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Target target(row.target);
        ASSERT_NE(target.pid, 0);
        testsupport::StdoutCapture out;
        inject(row.text, target.pid);

        EXPECT_EQ(status(), std::optional<QString>(QStringLiteral("Text inserted")));
        EXPECT_EQ(row.inTextEdit ? target.textEdit() : target.lineEdit(), row.expected);
        EXPECT_EQ(out.text(), QStringLiteral("[SystemInjector] Targeting PID %1\n"
                                             "[SystemInjector] Focused element role: text\n"
                                             "[SystemInjector] Set text result: 0\n"
                                             "[TextInjectionService] AX result: success\n")
                                  .arg(target.pid));
    }
}

// A focused button takes no text through AT-SPI: the text is pasted with
// Ctrl+V (the target's button forwards the paste to its line edit), and the
// clipboard then holds exactly what it held before, as others see it.
TEST_F(InsertionSessionTest, PastesWhenFocusTakesNoTextAndGivesTheClipboardBack)
{
    struct Row {
        const char *name;
        const char *held; // nullptr: the clipboard is empty
    };
    const Row rows[] = {
        {"text and image on one item", "text+image"},
        {"empty clipboard stays empty", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Helper> holder;
        if (row.held) {
            holder = std::make_unique<Helper>(QStringList{QStringLiteral("hold"), QString::fromUtf8(row.held)});
            ASSERT_TRUE(holder->line("holding"));
        } else {
            QGuiApplication::clipboard()->clear();
        }
        const std::string before = clipboardSeenFromOutside();
        if (row.held) {
            EXPECT_NE(before.find("text/plain "), std::string::npos) << before;
            EXPECT_NE(before.find("image/png "), std::string::npos) << before;
        } else {
            EXPECT_EQ(before, "");
        }

        Target target({QStringLiteral("button")});
        ASSERT_NE(target.pid, 0);
        testsupport::StdoutCapture out;
        inject(QStringLiteral("dictated words"), target.pid);

        EXPECT_EQ(status(), std::optional<QString>(QStringLiteral("Text pasted")));
        EXPECT_EQ(target.lineEdit(), QStringLiteral("dictated words"));
        EXPECT_EQ(out.text(), QStringLiteral("[SystemInjector] Targeting PID %1\n"
                                             "[SystemInjector] Focused element role: push button\n"
                                             "[SystemInjector] Set text result: 4\n"
                                             "[TextInjectionService] AX result: failure\n")
                                  .arg(target.pid));
        EXPECT_EQ(clipboardSeenFromOutside(), before);
    }
}

// The front application quit after the hotkey went down: nothing on the
// accessibility bus has its pid, so the text is pasted into whatever has the
// keyboard focus now.
TEST_F(InsertionSessionTest, ExitedTargetFallsBackToPaste)
{
    // processId() is 0 once the process has finished: take it while it runs.
    QProcess shortLived;
    shortLived.start(QStringLiteral("sleep"), {QStringLiteral("0.2")});
    ASSERT_TRUE(shortLived.waitForStarted(5000));
    const auto exitedPid = int32_t(shortLived.processId());
    ASSERT_TRUE(shortLived.waitForFinished(5000));

    Target focused({QStringLiteral("lineedit"), QStringLiteral("pre ")});
    ASSERT_NE(focused.pid, 0);
    testsupport::StdoutCapture out;
    inject(QStringLiteral("words"), exitedPid);

    EXPECT_EQ(status(), std::optional<QString>(QStringLiteral("Text pasted")));
    EXPECT_EQ(focused.lineEdit(), QStringLiteral("pre words"));
    EXPECT_EQ(out.text(), QStringLiteral("[SystemInjector] Targeting PID %1\n"
                                         "[SystemInjector] No focused element in app PID %1 (AX error: 2) \u2014 falling back to clipboard\n"
                                         "[TextInjectionService] AX result: failure\n")
                              .arg(exitedPid));
}

// No front application: nothing is asked of AT-SPI and nothing is pasted,
// although a text field has the focus.
TEST_F(InsertionSessionTest, NoTargetPidInsertsNothing)
{
    Helper holder({QStringLiteral("hold"), QStringLiteral("text")});
    ASSERT_TRUE(holder.line("holding"));
    const std::string before = clipboardSeenFromOutside();
    Target focused({QStringLiteral("lineedit"), QStringLiteral("keep")});
    ASSERT_NE(focused.pid, 0);
    testsupport::StdoutCapture out;
    inject(QStringLiteral("words"), std::nullopt);

    EXPECT_EQ(status(), std::optional<QString>(QStringLiteral("No text field focused")));
    EXPECT_EQ(out.text(), QStringLiteral("[SystemInjector] No targetPID available\n"
                                         "[TextInjectionService] AX result: noFocusedElement\n"));
    testsupport::spin(300ms);
    EXPECT_EQ(focused.lineEdit(), QStringLiteral("keep"));
    EXPECT_EQ(clipboardSeenFromOutside(), before);
}

// The accessibility call that takes 5 s loses at 2 s: the text is pasted, and
// the late call, past the deadline of the attempt, waits for no answer of the
// target and edits nothing, so the text is there once.
class SlowInjector : public SystemInjector {
public:
    AXResult setText(const QString &text, std::optional<int32_t> pid, InsertionGate &gate) override
    {
        std::this_thread::sleep_for(5s);
        return SystemInjector::setText(text, pid, gate);
    }
};

TEST_F(InsertionSessionTest, SlowAccessibilityCallPastesOnceAfterTwoSeconds)
{
    Target target({QStringLiteral("lineedit"), QString()});
    ASSERT_NE(target.pid, 0);
    testsupport::StdoutCapture out;
    QElapsedTimer timer;
    timer.start();
    inject(QStringLiteral("once"), target.pid, std::make_shared<SlowInjector>());
    const qint64 took = timer.elapsed();

    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 4000);
    EXPECT_EQ(status(), std::optional<QString>(QStringLiteral("Text pasted")));
    EXPECT_EQ(target.lineEdit(), QStringLiteral("once"));

    // The late call's lines: past the deadline it asks nothing (3: no answer).
    ASSERT_TRUE(waitUntil([&] { return out.text().contains(QStringLiteral("No focused element")); }, 8s));
    EXPECT_EQ(out.text(), QStringLiteral("[TextInjectionService] AX result: failure\n"
                                         "[SystemInjector] Targeting PID %1\n"
                                         "[SystemInjector] No focused element in app PID %1 (AX error: 3) \u2014 falling back to clipboard\n")
                              .arg(target.pid));
    testsupport::spin(200ms);
    EXPECT_EQ(target.lineEdit(), QStringLiteral("once"));
}

// The paste waits for the hotkey (right Super) to come up, testing every
// 25 ms at most 24 times, then 30 ms more; the clipboard is given back 150 ms
// after the keys. While the key is held the Ctrl+V would carry it as a
// modifier, so only the rows that release it expect the text to arrive.
TEST_F(InsertionSessionTest, PasteWaitsForTheHotkeyRelease)
{
    struct Row {
        const char *name;
        int releaseAfterMs; // -1: never pressed; 10000: held until the paste is over
        int minMs, maxMs;
        bool arrives;
    };
    const Row rows[] = {
        {"key up", -1, 170, 450, true},
        {"released after 250 ms", 250, 420, 800, true},
        {"held throughout: gives up after 24 tests", 10000, 770, 1300, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Target target({QStringLiteral("lineedit"), QString()});
        ASSERT_NE(target.pid, 0);
        // Whatever happens, the key is up again when the row ends.
        struct KeyUp {
            ~KeyUp() { platform::postKeyEvent(platform::kKeysymSuperR, false); }
        } keyUp;
        if (row.releaseAfterMs >= 0) {
            ASSERT_TRUE(platform::postKeyEvent(platform::kKeysymSuperR, true).ok());
        }
        QTimer release;
        release.setSingleShot(true);
        QObject::connect(&release, &QTimer::timeout, [] { platform::postKeyEvent(platform::kKeysymSuperR, false); });
        if (row.releaseAfterMs >= 0)
            release.start(row.releaseAfterMs);

        SystemInjector injector;
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(injector.pasteText(QStringLiteral("typed")));
        const qint64 took = timer.elapsed();
        release.stop();
        EXPECT_GE(took, row.minMs);
        EXPECT_LT(took, row.maxMs);
        if (row.arrives) {
            EXPECT_EQ(target.lineEdit(), QStringLiteral("typed"));
        }
    }
}

} // namespace
