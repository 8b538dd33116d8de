// What a paste does with the user's clipboard on a real desktop: clipboard
// managers that read every new clipboard, targets that read the text late or
// never, owners that answer slowly or not at all, and the program ending
// while it holds the user's contents. Needs the desktop session (make test).
#include "AppState.h"
#include "DictationEntry.h"
#include "InsertionSession.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "SystemInjector.h"
#include "TextInjectionService.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

using namespace insertionsession;

namespace {

const QString kDictated = QStringLiteral("dictated words");

QByteArray base64(const QString &text)
{
    return text.toUtf8().toBase64();
}

// Whether a clipboard dump offers `type` with exactly `data`.
bool offers(const std::string &dump, const QByteArray &type, const QByteArray &data)
{
    return QByteArray::fromStdString(dump).split('\n').contains(type + ' ' + data.toBase64());
}

// Whether a clipboard dump offers `type` at all.
bool offersType(const std::string &dump, const QByteArray &type)
{
    for (const QByteArray &line : QByteArray::fromStdString(dump).split('\n'))
        if (line.startsWith(type + ' '))
            return true;
    return false;
}

// The lines of a clipboard dump that are about CLIPBOARD (not PRIMARY).
std::string clipboardLines(const std::string &dump)
{
    QByteArrayList kept;
    for (const QByteArray &line : QByteArray::fromStdString(dump).split('\n'))
        if (!line.startsWith("primary:"))
            kept << line;
    return kept.join('\n').toStdString();
}

// Resumes a stopped process when the test ends, whatever happened.
struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
};

// A target whose focused button takes the paste, stopped (SIGSTOP) once its
// window is up, so it reads nothing until it goes on; it goes on at the end.
struct StoppedTarget : Target {
    StoppedTarget() : Target({QStringLiteral("button")}) { stopped = pid != 0 && ::kill(pid, SIGSTOP) == 0; }
    ~StoppedTarget() { ::kill(pid, SIGCONT); }
    bool stopped = false;
};

class ClipboardSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session (make test)";
    }

    void inject(const QString &text, std::optional<int32_t> pid)
    {
        state.setTargetAppPID(pid);
        TextInjectionService service(&state);
        QCoro::waitFor(service.inject(text));
    }

    // The target's field gets `text`, and after that the clipboard is as
    // `before` again.
    static void expectReadThenRestored(Target &target, const QString &text, const std::string &before)
    {
        EXPECT_TRUE(waitUntil([&] { return target.lineEdit() == text; }, 10s)) << target.lineEdit().toStdString();
        EXPECT_TRUE(waitUntil([&] { return clipboardSeenFromOutside() == before; }, 10s)) << clipboardSeenFromOutside();
    }

    testsupport::IsolatedHome home;
    AppState state;
};

// Clipboard managers read each new clipboard, at once or a little later. Such
// a read is not the target's: a target busy for 400 ms when the keys come
// still reads the dictation, and the old contents come back after that.
TEST_F(ClipboardSessionTest, ManagerReadsDoNotHandTheTargetTheOldContents)
{
    Helper manager({QStringLiteral("manager"), QStringLiteral("0"), QStringLiteral("100")},
                   QProcessEnvironment::systemEnvironment(), kClipboardPeer);
    ASSERT_TRUE(manager.line("managing"));
    Helper holder({QStringLiteral("hold"), QStringLiteral("text+image")});
    ASSERT_TRUE(holder.line("holding"));
    const std::string before = clipboardSeenFromOutside();

    Target target({QStringLiteral("button")}, withVariable(QStringLiteral("PASTE_DELAY_MS"), QStringLiteral("400")));
    ASSERT_NE(target.pid, 0);
    inject(kDictated, target.pid);

    expectReadThenRestored(target, kDictated, before);
    // The manager read the dictation meanwhile, at once and 100 ms later.
    EXPECT_TRUE(manager.line("read " + base64(kDictated)));
    EXPECT_TRUE(manager.line("read " + base64(kDictated)));
}

// A target that is stopped when the keys come reads the text when it goes on,
// 5 s later: it gets the dictation (also when the clipboard held only an
// image), and then the user's contents are back. A target that ends instead
// never reads: the contents are back soon after it has gone.
TEST_F(ClipboardSessionTest, StoppedTargetGetsTheDictationAndTheOldContentsReturn)
{
    struct Row {
        const char *name;
        const char *held;
        bool targetEnds;
    };
    const Row rows[] = {
        {"text and image, target stopped 5 s", "text+image", false},
        {"only an image, target stopped 5 s", "image", false},
        {"target ends while stopped", "text+image", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Helper holder({QStringLiteral("hold"), QString::fromUtf8(row.held)});
        ASSERT_TRUE(holder.line("holding"));
        const std::string before = clipboardSeenFromOutside();

        StoppedTarget target;
        ASSERT_TRUE(target.stopped);

        SystemInjector injector;
        QCoro::waitFor(injector.pasteText(kDictated));
        if (row.targetEnds) {
            ::kill(target.pid, SIGKILL);
            EXPECT_TRUE(waitUntil([&] { return clipboardSeenFromOutside() == before; }, 5s)) << clipboardSeenFromOutside();
            continue;
        }
        testsupport::spin(5s); // the target stays stopped meanwhile
        const std::string during = clipboardSeenFromOutside();
        EXPECT_TRUE(offers(during, "text/plain", kDictated.toUtf8())) << during;
        ::kill(target.pid, SIGCONT);

        expectReadThenRestored(target, kDictated, before);
    }
}

// What another program copies while the text waits for its reader is the
// user's newest contents: the end of the wait leaves them in place.
TEST_F(ClipboardSessionTest, CopyDuringTheWaitIsNotOverwritten)
{
    Helper holder({QStringLiteral("hold"), QStringLiteral("image")});
    ASSERT_TRUE(holder.line("holding"));
    StoppedTarget target;
    ASSERT_TRUE(target.stopped);
    SystemInjector injector;
    QCoro::waitFor(injector.pasteText(kDictated));

    Helper copier({QStringLiteral("hold"), QStringLiteral("text")});
    ASSERT_TRUE(copier.line("holding"));
    const std::string copied = clipboardSeenFromOutside();
    ASSERT_TRUE(offers(copied, "text/plain", "previous clip")) << copied;
    ::kill(target.pid, SIGKILL); // the wait ends: its target has gone
    testsupport::spin(1s);
    EXPECT_EQ(clipboardSeenFromOutside(), copied);
}

// A new dictation ends the wait of the one before: while the first target is
// stopped, the next paste takes over the user's contents (not the first
// dictation on the clipboard), and they are what comes back after it.
TEST_F(ClipboardSessionTest, NextPasteTakesOverTheUsersContents)
{
    Helper holder({QStringLiteral("hold"), QStringLiteral("text+image")});
    ASSERT_TRUE(holder.line("holding"));
    const std::string before = clipboardSeenFromOutside();

    StoppedTarget first;
    ASSERT_TRUE(first.stopped);
    SystemInjector injector;
    QCoro::waitFor(injector.pasteText(QStringLiteral("first words")));

    Target second({QStringLiteral("button")});
    ASSERT_NE(second.pid, 0);
    QCoro::waitFor(injector.pasteText(QStringLiteral("second words")));
    expectReadThenRestored(second, QStringLiteral("second words"), before);
}

// An owner that answers each request 250 ms late still has its contents read
// whole, and gets them back after the paste. One that never answers costs the
// time limit of a request; its selections are not taken and nothing is
// pasted (one line says so), so its contents are still its own. The main
// thread runs on meanwhile in both.
TEST_F(ClipboardSessionTest, SlowOwnerKeepsItsContents)
{
    struct Row {
        const char *name;
        const char *delayMs;
        bool pasted;
        qint64 minMs, maxMs;
    };
    const Row rows[] = {
        {"answers after 250 ms", "250", true, 0, 8000},
        {"never answers", "-1", false, 3000, 10000},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Helper owner({QStringLiteral("own"), QStringLiteral("text+image"), QString::fromUtf8(row.delayMs)},
                     QProcessEnvironment::systemEnvironment(), kClipboardPeer);
        ASSERT_TRUE(owner.line("owning"));
        const std::string before = row.pasted ? clipboardSeenFromOutside() : std::string();
        if (row.pasted) {
            ASSERT_TRUE(offers(before, "text/plain", "slow clip")) << before;
            ASSERT_TRUE(offersType(before, "image/png")) << before;
        }
        Target target({QStringLiteral("button")});
        ASSERT_NE(target.pid, 0);

        // The longest the main thread went without running its event loop.
        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
        sinceTick.start();
        tick.start(10);

        testsupport::StdoutCapture out;
        QElapsedTimer timer;
        timer.start();
        SystemInjector injector;
        QCoro::waitFor(injector.pasteText(kDictated));
        const qint64 took = timer.elapsed();
        tick.stop();
        const QString log = out.text();
        EXPECT_GE(took, row.minMs);
        EXPECT_LT(took, row.maxMs);
        // Reading these owners on the main thread would stall it for seconds:
        // a busy machine's scheduling stays well below that.
        EXPECT_LT(longestGap, 1000);

        if (row.pasted) {
            EXPECT_EQ(log, QString());
            expectReadThenRestored(target, kDictated, before);
        } else {
            EXPECT_EQ(log, QStringLiteral("[SystemInjector] Not pasted \u2014 the owner of CLIPBOARD and PRIMARY did "
                                                 "not hand over its contents in time; the text is in the history\n"));
            EXPECT_FALSE(owner.line("lost", 500ms));
            EXPECT_EQ(target.lineEdit(), QString());
        }
    }
}

// The entry of a pasted dictation is in the history once the keys are out,
// not after the clipboard has come back: here the target is busy for 4 s
// when the keys come, and the entry is there well before. A kill at that
// moment loses neither the entry nor anything of the store.
TEST_F(ClipboardSessionTest, PastedDictationIsStoredBeforeTheTargetReadsAndSurvivesAKill)
{
    Helper holder({QStringLiteral("hold"), QStringLiteral("text")});
    ASSERT_TRUE(holder.line("holding"));
    Target target({QStringLiteral("button")}, withVariable(QStringLiteral("PASTE_DELAY_MS"), QStringLiteral("4000")));
    ASSERT_NE(target.pid, 0);

    QTemporaryDir dir;
    const QString store = dir.filePath(QStringLiteral("history.store"));
    Helper dictation({store}, QProcessEnvironment::systemEnvironment(), kPasteDictation);
    std::shared_ptr<ModelContainer> container;
    auto storedTexts = [&] {
        QStringList texts;
        if (!container && QFile::exists(store))
            container = ModelContainer::open(store);
        if (container) {
            ModelContext reader(container);
            if (auto entries = reader.fetchNewestFirst())
                for (const auto &entry : *entries)
                    texts << entry->rawText();
        }
        return texts;
    };
    // The paste follows this line at once; the target reads 4 s after the keys.
    ASSERT_TRUE(dictation.line("[TextInjectionService] AX result: failure", 20s));
    QElapsedTimer sincePaste;
    sincePaste.start();
    ASSERT_TRUE(waitUntil([&] { return !storedTexts().isEmpty(); }, 2s)) << sincePaste.elapsed() << " ms";

    ::kill(pid_t(dictation.process().processId()), SIGKILL);
    ASSERT_TRUE(dictation.process().waitForFinished(5000));
    container.reset();
    EXPECT_EQ(storedTexts(), QStringList{kDictated});
}

// The processes that keep the clipboard of a program that has quit.
QList<pid_t> keepers()
{
    QList<pid_t> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (number && cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("--keep-clipboard"))
            found << pid;
    }
    return found;
}

// SIGTERM (a logout, kill) and SIGINT (Ctrl+C) end the program normally:
// status 0, and the user's contents that the program served after the paste
// outlive it, also when it quits before the target has read the text. A
// clipboard manager takes CLIPBOARD over (the primary selection ends with the
// program: X11 has no hand-over for it); without one, a process of the
// program's own keeps both until another program takes them.
TEST_F(ClipboardSessionTest, QuitBySignalLeavesTheUsersClipboardBehind)
{
    struct Row {
        const char *name;
        int signal;
        bool targetStopped;
        bool manager;
    };
    const Row rows[] = {
        {"SIGTERM, clipboard manager", SIGTERM, false, true},
        {"SIGINT, clipboard manager", SIGINT, false, true},
        {"SIGTERM before the target has read the text, clipboard manager", SIGTERM, true, true},
        {"SIGTERM, no clipboard manager", SIGTERM, false, false},
        {"SIGINT before the target has read the text, no clipboard manager", SIGINT, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Helper> manager;
        if (row.manager) {
            manager = std::make_unique<Helper>(QStringList{QStringLiteral("manager")},
                                               QProcessEnvironment::systemEnvironment(), kClipboardPeer);
            ASSERT_TRUE(manager->line("managing"));
        }
        auto holder = std::make_unique<Helper>(QStringList{QStringLiteral("hold"), QStringLiteral("text+image")});
        ASSERT_TRUE(holder->line("holding"));
        // What must be there after the program: with a manager CLIPBOARD only.
        auto seen = [&] {
            const std::string dump = clipboardSeenFromOutside();
            return row.manager ? clipboardLines(dump) : dump;
        };
        const std::string before = seen();

        Target target({QStringLiteral("button")});
        ASSERT_NE(target.pid, 0);
        if (row.targetStopped) {
            ASSERT_EQ(::kill(target.pid, SIGSTOP), 0);
        }
        Resume resume{target.pid};

        QTemporaryDir dir;
        Helper dictation({dir.filePath(QStringLiteral("history.store"))}, QProcessEnvironment::systemEnvironment(),
                         kPasteDictation);
        ASSERT_TRUE(dictation.line("idle", 20s));
        if (!row.targetStopped) {
            ASSERT_TRUE(waitUntil([&] { return target.lineEdit() == kDictated; }, 5s));
            ASSERT_TRUE(waitUntil([&] { return seen() == before; }, 5s));
        }
        holder.reset(); // only the program holds the user's contents now

        ::kill(pid_t(dictation.process().processId()), row.signal);
        ASSERT_TRUE(waitUntil([&] { return dictation.process().state() == QProcess::NotRunning; }, 15s));
        EXPECT_EQ(dictation.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(dictation.process().exitCode(), 0);
        if (manager) {
            EXPECT_TRUE(manager->line("saved"));
        }
        EXPECT_TRUE(waitUntil([&] { return seen() == before; }, 5s)) << seen();
        if (!row.manager) {
            EXPECT_EQ(keepers().size(), 1);
            // New contents from another program end the keeper.
            Helper next({QStringLiteral("hold"), QStringLiteral("text")});
            ASSERT_TRUE(next.line("holding"));
            EXPECT_TRUE(waitUntil([&] { return keepers().isEmpty(); }, 5s));
        }
    }
}

} // namespace
