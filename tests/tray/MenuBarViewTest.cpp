/*
 * Tests the tray menu in two layers. The first is the pure rule table by which
 * MenuBarView::statusLine picks the status text and whether that line offers a retry. The second
 * is a fixture that builds a MenuBarView over a real AppState and an in-memory store, wraps it in
 * a MenuBarExtra and checks the QAction list that results. Entries are written through a separate
 * ModelContext and saved, so the view must notice saves made outside it. Retry, quit and open
 * callbacks append to `calls` or `opened`, and the view's clock reads the fixture's `now`, so a
 * test moves time by changing that field.
 */
#include "AppState.h"
#include "DictationEntry.h"
#include "MenuBarExtra.h"
#include "MenuBarView.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "TestSupport.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

namespace {

using Retry = MenuStatusLine::Retry;
// Both failure texts contain an em dash, and the rule table and the retry test compare against
// them character for character.
const QString kFailedSpeech = QStringLiteral("Model download failed \u2014 tap to retry");
const QString kFailedCleanup = QStringLiteral("Cleanup model failed \u2014 tap to retry");

// Each row is one combination of inputs and the status line expected from it. The rows show that
// the earliest matching rule wins. In "rule 4 load" the cleanup download has also failed, but the
// speech failure is reported. In "rule 7 load" a cleanup failure outranks both the processing
// state and a stored last status.
TEST(MenuStatusRules, FirstMatchingRuleChoosesTheLine)
{
    using M = ModelState;
    using R = RecordingState;
    // `none` means there is no last injection status, so such rows fall through to an earlier rule
    // or to "Ready".
    const std::optional<QString> none;
    const std::optional<QString> pasted = QStringLiteral("Text pasted");
    struct Case {
        const char *what;
        M model;
        int progress;
        M cleanup;
        int cleanupProgress;
        R recording;
        std::optional<QString> last;
        QString text;
        Retry retry;
    };
    // Worked case "pending while loading": the speech model is loading while the recording state
    // is processing, and the expected line is "Preparing speech model...", so the model rules are
    // checked before rule 8. "rule 9 verbatim" expects "%1 & 100%" unchanged, so the status is
    // shown without placeholder substitution.
    const Case cases[] = {
        {"rule 1", M::notDownloaded, 0, M::ready, 0, R::idle, none, "Initializing...", Retry::none},
        {"rule 2", M::downloading, 42, M::ready, 0, R::idle, none, "Downloading speech model... 42%", Retry::none},
        {"rule 2 at 0", M::downloading, 0, M::ready, 0, R::idle, none, "Downloading speech model... 0%", Retry::none},
        {"rule 2 at 100", M::downloading, 100, M::ready, 0, R::idle, none, "Downloading speech model... 100%",
         Retry::none},
        {"rule 3 downloaded", M::downloaded, 100, M::ready, 0, R::idle, none, "Preparing speech model...",
         Retry::none},
        {"rule 3 loading", M::loading, 100, M::ready, 0, R::idle, none, "Preparing speech model...", Retry::none},
        {"rule 4 download", M::downloadFailed, 7, M::ready, 0, R::idle, none, kFailedSpeech, Retry::speechModel},
        {"rule 4 load", M::loadFailed, 100, M::downloadFailed, 0, R::idle, none, kFailedSpeech, Retry::speechModel},
        {"rule 5", M::ready, 100, M::downloading, 7, R::idle, none, "Downloading cleanup model... 7%", Retry::none},
        {"rule 6 downloaded", M::ready, 100, M::downloaded, 100, R::idle, none, "Preparing cleanup model...",
         Retry::none},
        {"rule 6 loading", M::ready, 100, M::loading, 100, R::idle, none, "Preparing cleanup model...", Retry::none},
        {"rule 7 download", M::ready, 100, M::downloadFailed, 3, R::idle, none, kFailedCleanup, Retry::cleanupModel},
        {"rule 7 load", M::ready, 100, M::loadFailed, 100, R::processing, pasted, kFailedCleanup,
         Retry::cleanupModel},
        {"rule 8", M::ready, 100, M::ready, 100, R::processing, pasted, "Transcribing...", Retry::none},
        {"rule 8 cleanup not downloaded", M::ready, 100, M::notDownloaded, 0, R::processing, none, "Transcribing...",
         Retry::none},
        {"rule 9 idle", M::ready, 100, M::ready, 100, R::idle, pasted, "Text pasted", Retry::none},
        {"rule 9 recording", M::ready, 100, M::notDownloaded, 0, R::recording, QStringLiteral("No text field focused"),
         "No text field focused", Retry::none},
        {"rule 9 verbatim", M::ready, 100, M::ready, 100, R::idle, QStringLiteral("%1 & 100%"), "%1 & 100%",
         Retry::none},
        {"rule 10", M::ready, 100, M::ready, 100, R::idle, none, "Ready", Retry::none},
        {"rule 10 recording", M::ready, 100, M::notDownloaded, 0, R::recording, none, "Ready", Retry::none},
        // A recording waiting for the speech model shows the model, not "Transcribing...".
        {"pending while loading", M::loading, 100, M::ready, 100, R::processing, none, "Preparing speech model...",
         Retry::none},
        {"pending while downloading", M::downloading, 55, M::notDownloaded, 0, R::processing, none,
         "Downloading speech model... 55%", Retry::none},
        {"cleanup downloading while processing", M::ready, 100, M::downloading, 61, R::processing, none,
         "Downloading cleanup model... 61%", Retry::none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const MenuStatusLine line =
            MenuBarView::statusLine(c.model, c.progress, c.cleanup, c.cleanupProgress, c.recording, c.last);
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.retry, c.retry);
        // The line is enabled exactly when it carries a retry, so every row without one must
        // produce disabled text.
        EXPECT_EQ(line.isEnabled(), c.retry != Retry::none);
    }
}

// A menu over a real AppState and an in-memory store written the way the
// pipeline writes it (a context of its own, saved).
class MenuTest : public ::testing::Test {
protected:
    // Each test gets a fresh in-memory container and a fixed `now`, so the relative ages in the
    // expected texts are exact.
    MenuTest()
    {
        container = ModelContainer::openInMemory();
        now = QDateTime(QDate(2026, 3, 10), QTime(12, 0, 0));
    }

    // Passing false leaves both retry callbacks empty, which the failure test uses to show that a
    // failure line then runs nothing. The clock lambda captures `this`, so later assignments to
    // `now` reach the view.
    std::unique_ptr<MenuBarView> makeView(bool withCallbacks = true)
    {
        MenuBarView::Callback retrySpeech, retryCleanup;
        if (withCallbacks) {
            retrySpeech = [this] { calls << QStringLiteral("speech"); };
            retryCleanup = [this] { calls << QStringLiteral("cleanup"); };
        }
        auto view = std::make_unique<MenuBarView>(
            state, container, [this](const QString &id) { opened << id; }, retrySpeech, retryCleanup,
            [this] { return now; });
        view->setQuitAction([this] { calls << QStringLiteral("quit"); });
        return view;
    }

    // `minutesAgo` sets the creation time relative to `now`: 3 gives `now` minus 180 seconds. A
    // failed save fails the test, but the entry is still returned.
    std::shared_ptr<DictationEntry> store(const QString &raw, std::optional<QString> cleaned, int minutesAgo)
    {
        auto entry = std::make_shared<DictationEntry>(raw, cleaned, now.addSecs(-60 * minutesAgo));
        ModelContext context(container);
        context.insert(entry);
        EXPECT_TRUE(context.save());
        return entry;
    }

    // Separators become "---" so that a whole expected menu can be written as a flat string list.
    static QStringList texts(const QList<QAction *> &actions)
    {
        QStringList out;
        for (QAction *a : actions)
            out << (a->isSeparator() ? QStringLiteral("---") : a->text());
        return out;
    }

    // Returns the first action whose text matches, or nullptr when none does.
    static QAction *actionNamed(const QList<QAction *> &actions, const QString &text)
    {
        for (QAction *a : actions)
            if (a->text() == text)
                return a;
        return nullptr;
    }

    // With both models ready, no model rule matches, so the status comes from the last injection
    // status or is "Ready".
    void makeReady()
    {
        state.setModelState(ModelState::ready);
        state.setCleanupModelState(ModelState::ready);
    }

    // Declared before `state`, so it is set up before AppState is constructed and torn down after
    // it.
    testsupport::IsolatedHome home;
    AppState state;
    std::shared_ptr<ModelContainer> container;
    QDateTime now;
    QStringList calls;
    QStringList opened;
};

// A fresh state has models not downloaded, which is rule 1, "Initializing...", shown disabled.
// With no entries there is no history block and no "View All History...". Preferences therefore
// sits at index 2 and Quit at index 4.
TEST_F(MenuTest, EmptyHistoryShowsStatusPreferencesAndQuitOnly)
{
    auto view = makeView();
    MenuBarExtra extra(state, *view, {});
    EXPECT_EQ(texts(extra.menuActions()),
              (QStringList{"Initializing...", "---", "Preferences...", "---", "Quit Pellora Zaveviv"}));
    EXPECT_FALSE(extra.menuActions()[0]->isEnabled());
    QAction *preferences = extra.menuActions()[2];
    EXPECT_EQ(preferences->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
    EXPECT_EQ(extra.menuActions()[4]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));

    preferences->trigger();
    EXPECT_EQ(opened, QStringList{"preferences"});
    extra.menuActions()[4]->trigger();
    EXPECT_EQ(calls, QStringList{"quit"}) << "quitting runs nothing else";
}

// The loop stores entries 7 down to 1 at i*10-9 minutes ago, that is 61, 51, 41, 31, 21, 11 and 1.
// Only the five newest, raw 1 to raw 5, are shown, newest first. Entry 1's cleaned text is 90 'a's
// followed by a second line, and it is shown cut to 80 characters plus "...". A tab separates each
// text from its age.
TEST_F(MenuTest, SevenStoredEntriesShowTheFiveNewestWithTheirAgeAndFullText)
{
    makeReady();
    const QString longText = QString(90, QLatin1Char('a')) + QStringLiteral("\nsecond line & more");
    for (int i = 7; i >= 1; --i)
        store(QStringLiteral("raw %1").arg(i), i == 1 ? std::optional<QString>(longText) : std::nullopt, i * 10 - 9);
    auto view = makeView();
    MenuBarExtra extra(state, *view, {});

    ASSERT_EQ(view->entries().size(), 5);
    const QStringList shown = texts(extra.menuActions());
    const QString longPreview = QString(80, QLatin1Char('a')) + QStringLiteral("...");
    EXPECT_EQ(shown, (QStringList{"Ready", "---", longPreview + "\t1 minute ago", "raw 2\t11 minutes ago",
                                  "raw 3\t21 minutes ago", "raw 4\t31 minutes ago", "raw 5\t41 minutes ago", "---",
                                  "View All History...", "---", "Preferences...", "---", "Quit Pellora Zaveviv"}));
    EXPECT_EQ(extra.menuActions()[2]->toolTip(), longText) << "the tooltip holds the whole display text";

    // Index 8 is "View All History...": it comes after the status, a separator, five entries and
    // another separator.
    extra.menuActions()[8]->trigger();
    EXPECT_EQ(opened, QStringList{"history"});
}

// Row 2 is the newer entry, stored 2 minutes ago, and copies its cleaned text. Row 3 has no
// cleaned text and copies its raw text.
TEST_F(MenuTest, ChoosingAnEntryCopiesOnlyItsDisplayText)
{
    makeReady();
    store(QStringLiteral("raw words"), std::nullopt, 3);
    store(QStringLiteral("raw um words"), QStringLiteral("Cleaned words & more."), 2);
    auto view = makeView();
    MenuBarExtra extra(state, *view, {});
    QClipboard *clipboard = QGuiApplication::clipboard();

    struct Case {
        int row;
        QString copied;
    };
    for (const Case &c : {Case{2, QStringLiteral("Cleaned words & more.")}, Case{3, QStringLiteral("raw words")}}) {
        SCOPED_TRACE(c.copied.toStdString());
        // Each round seeds the clipboard with HTML and PNG data so the test can show that choosing
        // an entry replaces the whole mime data rather than adding text beside it. The clipboard
        // takes ownership of the QMimeData.
        auto *html = new QMimeData;
        html->setHtml(QStringLiteral("<b>old</b>"));
        html->setData(QStringLiteral("image/png"), QByteArray("png"));
        clipboard->setMimeData(html);
        extra.menuActions()[c.row]->trigger();
        // The clipboard is polled rather than checked once, so a copy that lands after trigger()
        // returns still passes.
        ASSERT_TRUE(testsupport::waitUntil([&] { return clipboard->text() == c.copied; }));
        const QMimeData *data = clipboard->mimeData();
        EXPECT_FALSE(data->hasHtml());
        EXPECT_FALSE(data->hasImage());
        EXPECT_FALSE(data->formats().contains(QStringLiteral("image/png")));
        EXPECT_TRUE(data->hasText());
    }
    // Copying an entry must not run a retry, quit or open callback.
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_TRUE(opened.isEmpty());
}

// Runs twice. With callbacks, the two triggers append "speech" and then "cleanup"; without them,
// nothing is appended. The status action is the same object across state changes and is updated in
// place.
TEST_F(MenuTest, FailureLinesRetryThroughTheirCallbacksAndAreInertWithout)
{
    for (bool withCallbacks : {true, false}) {
        SCOPED_TRACE(withCallbacks);
        calls.clear();
        state.setModelState(ModelState::downloadFailed);
        state.setCleanupModelState(ModelState::ready);
        auto view = makeView(withCallbacks);
        MenuBarExtra extra(state, *view, {});
        QAction *status = extra.menuActions()[0];
        EXPECT_EQ(status->text(), kFailedSpeech);
        EXPECT_TRUE(status->isEnabled());
        status->trigger();

        state.setModelState(ModelState::ready);
        state.setCleanupModelState(ModelState::loadFailed);
        ASSERT_EQ(extra.menuActions()[0], status) << "the same item, updated in place";
        EXPECT_EQ(status->text(), kFailedCleanup);
        status->trigger();
        EXPECT_EQ(calls, withCallbacks ? QStringList({"speech", "cleanup"}) : QStringList());

        // Every other line is disabled text.
        state.setCleanupModelState(ModelState::downloading);
        EXPECT_FALSE(status->isEnabled());
        status->trigger();
        EXPECT_EQ(calls.size(), withCallbacks ? 2 : 0);
    }
}

// Progress 41 then 42 must update the first action while the menu is open. An entry stored during
// that time appears at index 2 as "just now". Moving `now` on by 125 s then reads "2 minutes ago".
// Once the menu is closed, a further 120 s and a 1.2 s wait leave that text unchanged, because
// times are refreshed only while the menu is open.
TEST_F(MenuTest, MenuFollowsStateStoreAndClockWhileOpen)
{
    state.setModelState(ModelState::downloading);
    state.setModelDownloadProgress(41);
    auto view = makeView();
    MenuBarExtra extra(state, *view, {});
    EXPECT_EQ(extra.menuActions()[0]->text(), QStringLiteral("Downloading speech model... 41%"));

    extra.menu().popup(QPoint(10, 10));
    ASSERT_TRUE(testsupport::waitUntil([&] { return extra.menu().isVisible(); }));
    EXPECT_TRUE(view->isMenuOpen());
    state.setModelDownloadProgress(42);
    EXPECT_EQ(extra.menuActions()[0]->text(), QStringLiteral("Downloading speech model... 42%"));

    // A dictation stored while the menu is open appears in it.
    makeReady();
    state.setLastInjectionStatus(QStringLiteral("Text inserted"));
    store(QStringLiteral("fresh"), std::nullopt, 0);
    EXPECT_EQ(texts(extra.menuActions()).mid(0, 3), (QStringList{"Text inserted", "---", "fresh\tjust now"}));
    testsupport::spin(std::chrono::milliseconds(200));
    EXPECT_TRUE(extra.menu().isVisible()) << "an open menu is updated in place, not closed";

    // Relative times move on while open, and stand still while closed.
    now = now.addSecs(125);
    ASSERT_TRUE(testsupport::waitUntil([&] { return extra.menuActions()[2]->text() == "fresh\t2 minutes ago"; }));
    extra.menu().hide();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !view->isMenuOpen(); }));
    now = now.addSecs(120);
    testsupport::spin(std::chrono::milliseconds(1200));
    EXPECT_EQ(extra.menuActions()[2]->text(), QStringLiteral("fresh\t2 minutes ago"));
}

// Resetting the container hands the view a null store. The list is then empty, and choosing an id
// that is not shown calls nothing.
TEST_F(MenuTest, NoStoreAtAllListsNothing)
{
    container.reset();
    auto view = makeView();
    EXPECT_TRUE(view->entries().isEmpty());
    view->chooseEntry(QUuid::createUuid()); // an id not shown does nothing
    EXPECT_TRUE(calls.isEmpty());
}

} // namespace
