// The real insertion paths against another process: AT-SPI into a focused
// Qt field, the clipboard paste when AT-SPI cannot insert, and the clipboard
// given back exactly as it was. Needs the desktop session (make test).
#include "AccessibleText.h"
#include "AppState.h"
#include "EventTap.h"
#include "FrontApplication.h"
#include "KeyState.h"
#include "SyntheticKeys.h"
#include "SystemInjector.h"
#include "TestSupport.h"
#include "TextInjectionService.h"
#include "InsertionSession.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QClipboard>
#include <QProcess>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <glib.h>

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::waitUntil;
using namespace insertionsession;

namespace {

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

// A full field answers the edit as done and takes none of it: that is no
// insertion, so the text is pasted instead and the log says why. A field with
// room for part of the text did change: that stays an insertion.
TEST_F(InsertionSessionTest, AnEditTheFieldDoesNotTakeIsPastedInstead)
{
    const QString script = QStringLiteral(PELLORA_SOURCE_DIR "/tests/insertion/gtk_target.py");
    const QString full = QStringLiteral("0123456789");
    struct Row {
        const char *name;
        bool gtk;
        int maxLength;
        const char *status;
        QString after;
    };
    const Row rows[] = {
        {"full Qt line edit", false, 10, "Text pasted", full},
        {"full GTK entry", true, 10, "Text pasted", full},
        {"Qt line edit with room for three", false, 13, "Text inserted", full + QStringLiteral("abc")},
        {"GTK entry with room for three", true, 13, "Text inserted", full + QStringLiteral("abc")},
    };
    const QString failed = QStringLiteral("[SystemInjector] Set text result: 9\n"
                                          "[SystemInjector] The field's character count did not grow \u2014 "
                                          "falling back to clipboard\n"
                                          "[TextInjectionService] AX result: failure\n");
    const QString inserted = QStringLiteral("[SystemInjector] Set text result: 0\n"
                                            "[TextInjectionService] AX result: success\n");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // One dictation into a fresh target; false when the target was too
        // slow to answer before the edit, or left a call unanswered for its
        // whole time limit so that its count could not be told and the edit's
        // answer stood (a busy machine: the time limit's cases, tested on
        // their own), which is then tried with a new one.
        auto attempt = [&](bool lastTry) {
            QProcessEnvironment env = withVariable(QStringLiteral("MAX_LENGTH"), QString::number(row.maxLength));
            QTemporaryDir dir;
            const QString file = dir.filePath(QStringLiteral("entry"));
            std::unique_ptr<Target> qtTarget;
            std::unique_ptr<Helper> gtkTarget;
            int32_t pid = 0;
            if (row.gtk) {
                env.insert(QStringLiteral("ENTRY_TEXT"), full);
                gtkTarget = std::make_unique<Helper>(QStringList{script, QStringLiteral("entry"), file}, env,
                                                     QStringLiteral("/usr/bin/python3"));
                EXPECT_TRUE(gtkTarget->line("ready pid=", 20s));
                pid = int32_t(gtkTarget->process().processId());
            } else {
                qtTarget = std::make_unique<Target>(QStringList{QStringLiteral("lineedit"), full}, env);
                pid = qtTarget->pid;
            }
            EXPECT_NE(pid, 0);
            // A toolkit that has just started may answer its first AT-SPI
            // calls late: the edit is what is under test here, not that start.
            EXPECT_TRUE(waitUntil([&] {
                const auto focus = platform::accessibility::focusedElement(pid);
                return focus.element && !focus.element->roleName().isEmpty();
            }, 20s));
            auto fieldText = [&] {
                if (!row.gtk)
                    return qtTarget->lineEdit();
                QFile f(file);
                return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
            };
            EXPECT_EQ(fieldText(), full);

            testsupport::StdoutCapture out;
            QElapsedTimer timer;
            timer.start();
            inject(QStringLiteral("abcdef"), pid);
            const bool callTimedOut = timer.elapsed() >= platform::accessibility::kMethodTimeoutMs;
            const bool edited = out.text().contains(QStringLiteral("[SystemInjector] Set text result: 9\n"))
                                || out.text().contains(QStringLiteral("[SystemInjector] Set text result: 0\n"));
            if ((!edited || callTimedOut) && !lastTry)
                return false;
            EXPECT_EQ(status(), std::optional<QString>(QString::fromLatin1(row.status)));
            EXPECT_TRUE(waitUntil([&] { return fieldText() == row.after; }, 5s)) << fieldText().toStdString();
            const bool pasted = row.status == std::string_view("Text pasted");
            EXPECT_TRUE(out.text().contains(pasted ? failed : inserted)) << out.text().toStdString();
            return true;
        };
        bool done = false;
        for (int tries = 1; !done; ++tries)
            done = attempt(tries == 3);
    }
}

// A focused button takes no text through AT-SPI: the text is pasted (the
// target's button forwards the paste to its line edit), and the clipboard and
// the primary selection then hold exactly what they held before, as others
// see them. A target that reads the text late (it is busy when the keys come)
// still gets the dictation, not the old contents.
TEST_F(InsertionSessionTest, PastesWhenFocusTakesNoTextAndGivesTheClipboardBack)
{
    struct Row {
        const char *name;
        const char *held; // nullptr: both selections are empty
        int pasteDelayMs;
    };
    const Row rows[] = {
        {"text and image on one item", "text+image", 0},
        {"empty clipboard stays empty", nullptr, 0},
        {"target reads the text 400 ms late", "text+image", 400},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Helper> holder;
        if (row.held) {
            holder = std::make_unique<Helper>(QStringList{QStringLiteral("hold"), QString::fromUtf8(row.held)});
            ASSERT_TRUE(holder->line("holding"));
        } else {
            QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
            QGuiApplication::clipboard()->clear(QClipboard::Selection);
        }
        const std::string before = clipboardSeenFromOutside();
        if (row.held) {
            const std::string lines = "\n" + before;
            EXPECT_NE(lines.find("\ntext/plain "), std::string::npos) << before;
            EXPECT_NE(lines.find("\nimage/png "), std::string::npos) << before;
            EXPECT_NE(lines.find("\nprimary:text/plain "), std::string::npos) << before;
        } else {
            EXPECT_EQ(before, "");
        }

        Target target({QStringLiteral("button")},
                      withVariable(QStringLiteral("PASTE_DELAY_MS"), QString::number(row.pasteDelayMs)));
        ASSERT_NE(target.pid, 0);
        testsupport::StdoutCapture out;
        inject(QStringLiteral("dictated words"), target.pid);

        EXPECT_EQ(status(), std::optional<QString>(QStringLiteral("Text pasted")));
        EXPECT_TRUE(waitUntil([&] { return target.lineEdit() == QStringLiteral("dictated words"); }, 5s))
            << target.lineEdit().toStdString();
        EXPECT_EQ(out.text(), QStringLiteral("[SystemInjector] Targeting PID %1\n"
                                             "[SystemInjector] Focused element role: push button\n"
                                             "[SystemInjector] Set text result: 4\n"
                                             "[TextInjectionService] AX result: failure\n")
                                  .arg(target.pid));
        EXPECT_TRUE(waitUntil([&] { return clipboardSeenFromOutside() == before; }, 5s)) << clipboardSeenFromOutside();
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
    EXPECT_TRUE(waitUntil([&] { return focused.lineEdit() == QStringLiteral("pre words"); }, 5s))
        << focused.lineEdit().toStdString();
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
    EXPECT_TRUE(waitUntil([&] { return target.lineEdit() == QStringLiteral("once"); }, 5s));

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
// 25 ms at most 24 times, then 30 ms more, and returns once the keys are out.
// A key still held then is lifted around the chord, so the text arrives in
// every row.
TEST_F(InsertionSessionTest, PasteWaitsForTheHotkeyRelease)
{
    struct Row {
        const char *name;
        int releaseAfterMs; // -1: never pressed; 10000: held until the paste is over
        int minMs, maxMs;
        bool arrives;
    };
    const Row rows[] = {
        {"key up", -1, 30, 700, true},
        {"released after 250 ms", 250, 280, 1100, true},
        {"held throughout: gives up after 24 tests", 10000, 630, 2300, true},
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
        // The clock starts before the release is timed, and the release is
        // never early (a coarse timer may fire 5 % early).
        SystemInjector injector;
        QElapsedTimer timer;
        timer.start();
        QTimer release;
        release.setSingleShot(true);
        release.setTimerType(Qt::PreciseTimer);
        QObject::connect(&release, &QTimer::timeout, [] { platform::postKeyEvent(platform::kKeysymSuperR, false); });
        if (row.releaseAfterMs >= 0)
            release.start(row.releaseAfterMs);

        QCoro::waitFor(injector.pasteText(QStringLiteral("typed")));
        const qint64 took = timer.elapsed();
        release.stop();
        EXPECT_GE(took, row.minMs);
        EXPECT_LT(took, row.maxMs);
        if (row.arrives) {
            EXPECT_TRUE(waitUntil([&] { return target.lineEdit() == QStringLiteral("typed"); }, 5s));
        }
    }
}

// --- the paste reaches its window whatever holds the keyboard or the clipboard ---

// The paste goes out while the user still holds a key: the hotkey (whose grab
// would take the keys for this process) or a modifier (which would join the
// chord). The held key is lifted around the chord and is down again after it.
TEST_F(InsertionSessionTest, PasteArrivesWhileAKeyIsHeld)
{
    // The hotkey's grab of the running application.
    std::string error;
    auto tap = platform::KeyboardEventTap::create(
        [](platform::TapEventType, const platform::TapEvent &, void *) { return platform::TapVerdict::pass; },
        nullptr, &error);
    ASSERT_TRUE(tap) << error;
    std::thread tapThread([&] { tap->run(); });
    struct StopTap {
        platform::KeyboardEventTap &tap;
        std::thread &thread;
        ~StopTap()
        {
            tap.invalidate();
            thread.join();
        }
    } stopTap{*tap, tapThread};

    struct Row {
        const char *name;
        uint32_t keysym;
    };
    const Row rows[] = {{"right Super (the hotkey)", 0xffec}, {"Shift", 0xffe1}, {"Alt", 0xffe9}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Target target({QStringLiteral("button")});
        ASSERT_NE(target.pid, 0);
        struct KeyUp {
            uint32_t keysym;
            ~KeyUp() { platform::postKeyEvent(keysym, false); }
        } keyUp{row.keysym};
        ASSERT_TRUE(platform::postKeyEvent(row.keysym, true).ok());
        testsupport::spin(200ms); // a grab has taken the keyboard by now

        SystemInjector injector;
        QCoro::waitFor(injector.pasteText(QStringLiteral("typed")));
        const auto down = platform::isKeyDown(row.keysym);
        ASSERT_TRUE(down.ok()) << down.error();
        EXPECT_TRUE(down.value());
        platform::postKeyEvent(row.keysym, false);
        EXPECT_TRUE(waitUntil([&] { return target.lineEdit() == QStringLiteral("typed"); }, 3s))
            << target.lineEdit().toStdString();
    }
}

// The socket descriptors this process holds.
std::set<int> openSockets()
{
    std::set<int> sockets;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &entry : fds.entryList(QDir::Files | QDir::System)) {
        if (QFileInfo(fds.filePath(entry)).symLinkTarget().contains(QLatin1String("socket:")))
            sockets.insert(entry.toInt());
    }
    return sockets;
}

// The descriptors that GLib's default main context, the one the Qt main
// thread runs, watches; called on the main thread between two iterations.
std::set<int> watchedByTheMainLoop()
{
    GMainContext *context = g_main_context_default();
    std::set<int> watched;
    if (!g_main_context_acquire(context))
        return watched;
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    std::vector<GPollFD> fds(512);
    gint timeout = 0;
    const gint polled =
        std::min(g_main_context_query(context, G_MAXINT, &timeout, fds.data(), gint(fds.size())), gint(fds.size()));
    g_main_context_check(context, G_MAXINT, fds.data(), polled);
    g_main_context_release(context);
    for (gint i = 0; i < polled; ++i)
        watched.insert(fds[size_t(i)].fd);
    return watched;
}

// The connections AT-SPI opens for the insertion (to the accessibility bus,
// and straight to a GTK application, which offers one) are used by the
// insertion's thread alone: the main thread's loop must not watch them, or it
// reads them while that thread does and libdbus aborts the process.
TEST_F(InsertionSessionTest, AccessibilityConnectionsStayOffTheMainLoop)
{
    QTemporaryDir dir;
    Helper gtk({QStringLiteral(PELLORA_SOURCE_DIR "/tests/insertion/gtk_target.py"), QStringLiteral("entry"),
                dir.filePath(QStringLiteral("entry"))},
               QProcessEnvironment::systemEnvironment(), QStringLiteral("/usr/bin/python3"));
    ASSERT_TRUE(gtk.line("ready pid=", 20s));
    const auto pid = int32_t(gtk.process().processId());

    const std::set<int> before = openSockets();
    std::set<int> opened;
    // As the injector does: the queries run on a thread of their own. The
    // application's own connection comes once its offer has been read.
    ASSERT_TRUE(waitUntil([&] {
        QString role;
        std::thread([&] {
            const auto focus = platform::accessibility::focusedElement(pid);
            if (focus.element)
                role = focus.element->roleName();
        }).join();
        opened.clear();
        for (int fd : openSockets())
            if (!before.count(fd))
                opened.insert(fd);
        return role == QStringLiteral("text") && !opened.empty();
    }, 10s));

    const std::set<int> watched = watchedByTheMainLoop();
    for (int fd : opened)
        EXPECT_FALSE(watched.count(fd)) << "the main loop watches AT-SPI's socket " << fd;
}

// Terminal emulators take Shift+Insert as paste (of the primary selection),
// Ctrl+V is a control character to them: the text reaches xterm and a VTE
// terminal, and a GTK text field as well.
TEST_F(InsertionSessionTest, PasteReachesTerminalsAndGtkFields)
{
    const QString script = QStringLiteral(PELLORA_SOURCE_DIR "/tests/insertion/gtk_target.py");
    const QString python = QStringLiteral("/usr/bin/python3");
    // Raw input without echo: the pasted bytes land in the file as they are.
    const QString shell = QStringLiteral("stty -icanon -echo; : > \"$1.ready\"; exec cat > \"$1\"");
    struct Row {
        const char *name;
        QString program;
        QStringList args; // FILE is replaced by the output file
    };
    const Row rows[] = {
        {"xterm", QStringLiteral("xterm"), {"-e", "/bin/sh", "-c", shell, "sh", "FILE"}},
        {"VTE terminal", python, {script, "vte", "FILE"}},
        {"GTK entry", python, {script, "entry", "FILE"}},
    };
    const QString words = QStringLiteral("dictated words");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("typed"));
        QStringList args = row.args;
        args.replaceInStrings(QStringLiteral("FILE"), file);
        Helper window(args, QProcessEnvironment::systemEnvironment(), row.program);
        if (row.program == python) {
            ASSERT_TRUE(window.line("ready pid=", 20s));
        } else {
            ASSERT_TRUE(waitUntil([&] { return QFile::exists(file + QStringLiteral(".ready")); }, 20s));
        }
        const auto pid = int32_t(window.process().processId());
        ASSERT_TRUE(waitUntil([&] { return platform::queryFrontApplication().pid == pid; }, 10s));
        testsupport::spin(200ms);

        SystemInjector injector;
        QCoro::waitFor(injector.pasteText(words));
        auto typed = [&] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        EXPECT_TRUE(waitUntil([&] { return typed() == words; }, 5s)) << typed().toStdString();
    }
}

// Many X clients never set _NET_WM_PID: the X server's record of the client
// names the process, and the text is inserted.
TEST_F(InsertionSessionTest, WindowWithoutPidPropertyReceivesTheText)
{
    Target target({QStringLiteral("lineedit"), QStringLiteral("pre ")});
    ASSERT_NE(target.pid, 0);
    ASSERT_NE(target.window, 0u);
    ASSERT_EQ(QProcess::execute(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(target.window),
                                                           QStringLiteral("-remove"), QStringLiteral("_NET_WM_PID")}),
              0);
    QProcess check;
    check.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(target.window), QStringLiteral("_NET_WM_PID")});
    ASSERT_TRUE(check.waitForFinished(5000));
    ASSERT_TRUE(check.readAllStandardOutput().contains("not found"));

    platform::FrontApplication front;
    ASSERT_TRUE(waitUntil([&] {
        front = platform::queryFrontApplication();
        return front.pid.has_value();
    }, 5s)) << front.error;
    EXPECT_EQ(front.pid, std::optional<int32_t>(target.pid));

    inject(QStringLiteral("words"), front.pid);
    EXPECT_EQ(status(), std::optional<QString>(QStringLiteral("Text inserted")));
    EXPECT_EQ(target.lineEdit(), QStringLiteral("pre words"));
}

// A target that stops answering in the middle of the edit, for 3 s: the
// answer comes by the 2 s limit, the part of the edit already sent is left to
// arrive, and nothing is pasted on top, so the text is there once. With a
// selection it falls silent after the deletion, so the insertion goes
// unanswered; with none it falls silent once the insertion is answered, so
// its text cannot be counted and the answer stands (a count that timed out
// must not read as an unchanged field).
TEST_F(InsertionSessionTest, EditThatOutlivesTheLimitIsNotPastedAgain)
{
    struct Row {
        const char *name;
        QStringList args;
        const char *result;
        const char *after;
    };
    const Row rows[] = {
        {"silent after the deletion",
         {QStringLiteral("lineedit"), QStringLiteral("abc def ghi"), QStringLiteral("4"), QStringLiteral("7")},
         "[SystemInjector] Set text result: 8\n", "abc new ghi"},
        {"silent after the insertion", {QStringLiteral("lineedit"), QStringLiteral("abc def ghi")},
         "[SystemInjector] Set text result: 0\n", "abc def ghinew"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Target target(row.args, withVariable(QStringLiteral("BUSY_AFTER_EDIT_MS"), QStringLiteral("3000")));
        ASSERT_NE(target.pid, 0);
        testsupport::StdoutCapture out;
        QElapsedTimer timer;
        timer.start();
        inject(QStringLiteral("new"), target.pid);
        const qint64 took = timer.elapsed();

        EXPECT_LT(took, 2300);
        EXPECT_EQ(status(), std::optional<QString>(QStringLiteral("Text inserted")));
        EXPECT_TRUE(out.text().contains(QString::fromLatin1(row.result))) << out.text().toStdString();
        // Once the target is back, its field holds the text once.
        const QString after = QString::fromLatin1(row.after);
        EXPECT_TRUE(waitUntil([&] { return target.lineEdit() == after; }, 6s)) << target.lineEdit().toStdString();
        testsupport::spin(300ms);
        EXPECT_EQ(target.lineEdit(), after);
    }
}

} // namespace
