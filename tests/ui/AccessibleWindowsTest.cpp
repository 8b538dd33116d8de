// Every window as a screen reader finds it: the real QML windows in the
// desktop session, each brought to its states, and its accessibility tree read
// from outside over AT-SPI. In each state every text the user can see is read
// out, every button and switch is there with its name and with "enabled"
// exactly when it can be used, no item has a role a screen reader cannot use,
// and the key items have the role, name and states listed for them.
#include "AppState.h"
#include "FakePelloraServer.h"
#include "FakePermissionProbe.h"
#include "HistoryView.h"
#include "KeyboardShortcuts.h"
#include "ModelContainer.h"
#include "ModelContext.h"
#include "OnboardingPlatform.h"
#include "OnboardingStepView.h"
#include "OnboardingWindow.h"
#include "PelloraService.h"
#include "PreferencesView.h"
#include "QmlWindowLoader.h"
#include "TestSupport.h"
#include "TextLimits.h"
#include "WindowTestSupport.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// One item the tree must hold: its role and name, states it must have and
// states it must not have.
struct Expected {
    // The AT-SPI role name, compared exactly with the node's role, such as "push button" or "check
    // box".
    const char *role;
    // The accessible name, which must match the node's name exactly.
    const char *name;
    // State names that the node must report, such as "enabled" or "checked".
    std::vector<const char *> has;
    // State names that the node must not report; in the history scenes this is how a disabled
    // button is pinned.
    std::vector<const char *> lacks;
};

// A window brought to one state, and what a screen reader must find in it.
struct Scene {
    // Used as the scoped trace, so every failure names its scene.
    const char *label;
    // Scenes run in array order, and each may act on the window left by the one before, so bringUp
    // can return a window that is already shown.
    std::function<QQuickWindow *()> bringUp; // the window, shown, in the state
    std::vector<Expected> expected;
    // (role, name) pairs that must not be in the tree.
    std::vector<std::pair<const char *, const char *>> absent;
};

// Shown to the user: visible and not faded out, up to the window.
bool onScreen(QQuickItem *item)
{
    // Walks from the item up through every parent, so one hidden or fully transparent ancestor
    // hides it.
    for (QQuickItem *up = item; up; up = up->parentItem()) {
        if (!up->isVisible() || qFuzzyIsNull(up->opacity()))
            return false;
    }
    // A visible item with zero width or height still counts as not on screen.
    return item->width() > 0 && item->height() > 0;
}

// Returns the first node matching both role and name exactly, or null; a later duplicate of the
// same pair is never seen.
const AtspiNode *find(const QList<AtspiNode> &nodes, const QString &role, const QString &name)
{
    for (const AtspiNode &node : nodes) {
        if (node.role == role && node.name == name)
            return &node;
    }
    return nullptr;
}

void checkScene(const Scene &scene)
{
    SCOPED_TRACE(scene.label);
    // bringUp runs first because it builds or changes the window whose tree is read below.
    QQuickWindow *window = scene.bringUp();
    ASSERT_NE(window, nullptr);
    // Three frames let the state set by bringUp be rendered before the tree is read.
    ASSERT_TRUE(showAndWaitForFrames(window, 3));
    // The tree is read from outside the process for this process id, then cut to the content of
    // the window whose title matches.
    const QList<AtspiNode> nodes = atspiWindowContent(
        readAtspiDetail(QStringLiteral(ATSPI_TREE), QCoreApplication::applicationPid(), 4), window->title());
    ASSERT_FALSE(nodes.isEmpty()) << "no window \"" << window->title().toStdString() << "\" over AT-SPI";
    // One line per node (depth, role, quoted name, states, actions), attached as a trace so any
    // failure prints the whole tree.
    QString dump;
    for (const AtspiNode &node : nodes)
        dump += QStringLiteral("%1 %2 \"%3\" [%4] {%5}\n")
                    .arg(node.depth)
                    .arg(node.role, node.name, node.states.join(','), node.actions.join(','));
    SCOPED_TRACE(dump.toStdString());

    // A missing item is reported once and its state checks are skipped, so a null node is never
    // dereferenced.
    for (const Expected &e : scene.expected) {
        const AtspiNode *node = find(nodes, QString::fromUtf8(e.role), QString::fromUtf8(e.name));
        EXPECT_NE(node, nullptr) << e.role << " \"" << e.name << "\" missing";
        if (!node)
            continue;
        for (const char *state : e.has)
            EXPECT_TRUE(node->has(state)) << e.name << " lacks " << state;
        for (const char *state : e.lacks)
            EXPECT_FALSE(node->has(state)) << e.name << " has " << state;
    }
    // Catches an item announced twice under another role; in the first scene, "Accessibility" must
    // be a heading and must not also be a plain label.
    for (const auto &[role, name] : scene.absent)
        EXPECT_EQ(find(nodes, QString::fromUtf8(role), QString::fromUtf8(name)), nullptr) << role << " " << name;

    // Checks every node: no "unknown" role, no tab-list role, and each action of a button or check
    // box listed once. An action list of "press,press" fails the count check.
    for (const AtspiNode &node : nodes) {
        EXPECT_NE(node.role, QStringLiteral("unknown")) << node.name.toStdString();
        EXPECT_NE(node.role, QStringLiteral("page tab list")) << "a button row announced as tabs";
        if (node.role == QLatin1String("push button") || node.role == QLatin1String("check box")) {
            for (const QString &action : node.actions)
                EXPECT_EQ(node.actions.count(action), 1) << node.name.toStdString() << " lists " << action.toStdString();
        }
    }

    // Every text on screen is read out (a row's or an indicator's parts in
    // the one name that carries them, a control's value in its description), and
// every button and switch is there,
    // enabled exactly when the user can use it.
    for (QQuickItem *item : allItems(window)) {
        // Only what the user can see is checked; hidden, transparent or zero-sized items are
        // skipped.
        if (!onScreen(item))
            continue;
        // Non-blank text must appear, after singleLine, as a substring of some node's name or
        // description, so text carried inside a row's combined name still counts.
        if (item->inherits("QQuickText") && !itemText(item).trimmed().isEmpty()) {
            const QString text = singleLine(itemText(item));
            const bool read = std::any_of(nodes.begin(), nodes.end(), [&](const AtspiNode &n) {
                return n.name.contains(text) || n.description.contains(text);
            });
            EXPECT_TRUE(read) << "not read out: \"" << text.toStdString() << "\"";
        }
        // Switches are abstract buttons too, so a check box node is accepted under the same name.
        // Both "enabled" and "sensitive" must match isEnabled() in both directions.
        if (item->inherits("QQuickAbstractButton")) {
            const QString name = accessibleName(item);
            const AtspiNode *node = find(nodes, QStringLiteral("push button"), name);
            if (!node)
                node = find(nodes, QStringLiteral("check box"), name);
            EXPECT_NE(node, nullptr) << "button or switch \"" << name.toStdString() << "\" missing";
            if (node) {
                EXPECT_EQ(node->has("enabled"), item->isEnabled()) << name.toStdString();
                EXPECT_EQ(node->has("sensitive"), item->isEnabled()) << name.toStdString();
            }
        }
    }
}

// Each test gets an isolated home, a temporary directory for the store file, a fake permission
// probe, a fake server with a service pointed at it, and the loader. It also keeps a list that
// owns every window built.
class AccessibleWindowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!inDesktopSession())
            GTEST_SKIP() << "needs the desktop session";
        QString error;
        // The store is a file in the temporary directory; on failure the error text is printed
        // with the assert.
        container = ModelContainer::open(dir.filePath(QStringLiteral("history.store")), &error);
        ASSERT_TRUE(container) << error.toStdString();
    }

    // Owns the window until the fixture ends and hands back a raw pointer, so windows.back() is
    // always the most recently built window.
    QQuickWindow *keep(std::unique_ptr<QQuickWindow> window)
    {
        windows.push_back(std::move(window));
        return windows.back().get();
    }

    // Writes one entry with a fresh id and no cleaned text, dated age seconds before the fixed
    // now, with the given status and optional note id.
    void store(const QString &text, int age, const QString &status, std::optional<QString> noteId = std::nullopt)
    {
        ModelContext writer(container);
        writer.insert(std::make_shared<DictationEntry>(QUuid::createUuid(), text, std::nullopt, now.addSecs(-age),
                                                       status, std::move(noteId)));
        // A fatal assert inside this void helper returns only from the helper, not from the test.
        ASSERT_TRUE(writer.save());
    }

    IsolatedHome home;
    QTemporaryDir dir;
    // The same probe object goes to the state and the onboarding platform, so setting trusted on
    // it reaches both.
    std::shared_ptr<FakePermissionProbe> probe = std::make_shared<FakePermissionProbe>();
    AppState state{probe};
    FakePelloraServer server;
    std::shared_ptr<PelloraService> service = std::make_shared<PelloraService>(state, server.url());
    platform::KeyboardShortcuts shortcuts;
    std::shared_ptr<ModelContainer> container;
    // Fixed for the whole test, and the history view's clock returns this same value, so ages 600
    // and 30 read exactly "10 minutes ago" and "30 seconds ago".
    QDateTime now = QDateTime::currentDateTimeUtc();
    QmlWindowLoader loader;
    std::vector<std::unique_ptr<QQuickWindow>> windows;
};

TEST_F(AccessibleWindowsTest, EveryWindowReadsAsItShows)
{
    // An untrusted probe is what makes the permission request in the second scene end in "denied".
    probe->trusted = false;
    OnboardingWindow *onboarding = nullptr;
    PreferencesView *preferences = nullptr;
    HistoryView *history = nullptr;
    QQuickWindow *preferencesWindow = nullptr;
    QQuickWindow *historyWindow = nullptr;
    // The path whose GET reply the fake server is given in the key-verifying scene.
    const QByteArray me = "/api/dedurev/me";

    // Order matters: each scene starts from the windows and state the previous one left, so
    // removing or moving one changes what the next finds.
    const Scene scenes[] = {
        {"onboarding, first step",
         [&] {
             // Kept so the next scene can drive the onboarding step.
             auto view = std::make_unique<OnboardingWindow>(state, OnboardingPlatform::system(probe));
             onboarding = view.get();
             return keep(loader.createWithView(QStringLiteral("OnboardingWindow"), std::move(view)));
         },
         {{"heading", "Pellora Zaveviv Setup", {}, {}},
          {"heading", "Accessibility", {}, {}},
          {"push button", "Grant Permission", {"enabled", "focusable"}, {}}},
         {{"label", "Accessibility"}}},
        {"onboarding, permission not granted",
         [&] {
             // The wait's result is not asserted; the expected "Permission not granted" label
             // catches a step that never reached "denied".
             onboarding->step()->requestPermission();
             waitUntil([&] { return onboarding->step()->property("stepState").toString() == QLatin1String("denied"); });
             // The last kept window is still the onboarding window.
             return windows.back().get();
         },
         {{"label", "Permission not granted", {}, {}},
          {"push button", "Open System Settings", {"enabled"}, {}},
          {"push button", "Restart Pellora Zaveviv", {"enabled"}, {}}},
         {}},
        {"preferences, key entry",
         [&] {
             // windows.back() is the onboarding window here; it is closed before the preferences
             // window is built.
             windows.back()->close();
             auto view = std::make_unique<PreferencesView>(state, service, &shortcuts);
             preferences = view.get();
             preferencesWindow = keep(loader.createWithView(QStringLiteral("PreferencesWindow"), std::move(view)));
             return preferencesWindow;
         },
         {{"heading", "Dictation Hotkey", {}, {}},
          {"heading", "Text Cleanup", {}, {}},
          {"heading", "Pellora Account", {}, {}},
          {"check box", "Clean up transcripts", {"enabled", "checked"}, {}},
          {"password text", "pellora_...", {"enabled", "editable"}, {}}},
         {{"label", "Dictation Hotkey"}, {"label", "Text Cleanup"}, {"label", "Pellora Account"}}},
        {"preferences, verifying a key",
         [&] {
             // Holding replies keeps verification pending while the tree is read, so the busy
             // progress bar is still there.
             server.setReply("GET", me, FakePelloraServer::Reply::json(200, R"({"username":"ada"})"));
             server.holdReplies(true);
             preferences->setApiKeyInput(QStringLiteral("pellora_key"));
             // Must run after the replies are held, or the answer could end verification before
             // the read.
             preferences->validateAndSaveKey();
             return preferencesWindow;
         },
         {{"progress bar", "Verifying...", {"busy"}, {}}},
         {{"label", "Verifying..."}}},
        {"preferences, connected",
         [&] {
             // Connects by setting the state directly rather than through the server.
             state.setPelloraUsername(QStringLiteral("ada"));
             state.setPelloraConnected(true);
             return preferencesWindow;
         },
         {{"label", "Connected as ada", {}, {}},
          {"push button", "Disconnect Account", {"enabled"}, {}},
          {"check box", "Auto-save dictations to Pellora", {"enabled", "checked"}, {}}},
         {}},
        {"preferences, disconnect alert",
         [&] {
             // Opens a modal alert inside the preferences window; the checks find it as a dialog
             // node.
             preferences->requestDisconnect();
             return preferencesWindow;
         },
         {{"dialog", "Disconnect from Pellora?", {"modal"}, {}},
          {"label", "Dictations will no longer be saved to Pellora.", {}, {}},
          {"push button", "Disconnect Account", {"enabled"}, {}},
          {"push button", "Cancel", {"enabled"}, {}}},
         {}},
        {"history, nothing selected",
         [&] {
             // Two entries: one saved with a note id, ten minutes old, and one unsaved two-line
             // text, thirty seconds old.
             preferencesWindow->close();
             store(QStringLiteral("Saved words"), 600, QStringLiteral("saved"), QStringLiteral("n-1"));
             store(QStringLiteral("Two lines\nof words"), 30, QStringLiteral("unsaved"));
             // No account service is given, which is why Save stays disabled even with rows
             // selected; the clock returns the fixed now.
             auto view = std::make_unique<HistoryView>(state, container, nullptr, [this] { return now; });
             history = view.get();
             historyWindow = keep(loader.createWithView(QStringLiteral("HistoryWindow"), std::move(view)));
             return historyWindow;
         },
         {{"list", "Recent Dictations", {"enabled", "focusable"}, {}},
          {"list item", "30 seconds ago, Two lines of words, unsaved", {}, {"selected"}},
          {"list item", "10 minutes ago, Saved words, saved", {}, {"selected"}},
          {"push button", "Save to Pellora", {"focusable"}, {"enabled", "sensitive"}},
          {"push button", "Remove from Pellora", {}, {"enabled", "sensitive"}},
          {"push button", "Delete", {}, {"enabled", "sensitive"}}},
         {}},
        {"history, both selected",
         [&] {
             // With both rows selected, Remove and Delete become enabled.
             history->selectAll();
             return historyWindow;
         },
         {{"list item", "30 seconds ago, Two lines of words, unsaved", {"selected"}, {}},
          {"push button", "Save to Pellora", {}, {"enabled"}}, // no account service
          {"push button", "Remove from Pellora", {"enabled", "sensitive"}, {}},
          {"push button", "Delete", {"enabled", "sensitive"}, {}}},
         {}},
        {"history, remove dialog",
         [&] {
             // The dialog counts 1 though two rows are selected, and only the saved entry has a
             // note id.
             history->pressRemove();
             return historyWindow;
         },
         {{"dialog", "Remove from Pellora?", {"modal"}, {}},
          {"label", "Remove selected dictations from your Pellora account? Local copies are kept.", {}, {}},
          {"push button", "Remove 1 Note(s)", {"enabled"}, {}},
          {"push button", "Cancel", {"enabled"}, {}}},
         {}},
        {"history, delete dialog",
         [&] {
             // The remove dialog is cancelled first, so only the delete dialog is open when the
             // tree is read; it counts both rows.
             history->cancelRemove();
             history->pressDelete();
             return historyWindow;
         },
         {{"dialog", "Delete Dictations?", {"modal"}, {}},
          {"label", "Delete selected dictations from local history. Saved notes will also be removed from Pellora.",
           {}, {}},
          {"push button", "Delete 2 Dictation(s)", {"enabled"}, {}},
          {"push button", "Cancel", {"enabled"}, {}}},
         {}},
    };
    // Runs every scene in order; a failed scene's fatal asserts end only that scene's check.
    for (const Scene &scene : scenes)
        checkScene(scene);
}

} // namespace
