// The real preferences window in the desktop session: clicked and typed into
// through XTest, read back through AT-SPI, grabbed to PNGs under
// <build>/screenshots/, with the key in the session's keyring and the Pellora
// stand-in on loopback.
#include "APIKeyStore.h"
#include "AppDelegate.h"
#include "AppScenesFixture.h"
#include "AppState.h"
#include "FakePelloraServer.h"
#include "FakePermissionProbe.h"
#include "HotkeyService.h"
#include "KeyboardShortcuts.h"
#include "MenuBarView.h"
#include "PelloraDedurevApp.h"
#include "PelloraService.h"
#include "PreferencesView.h"
#include "QmlWindowLoader.h"
#include "SceneWindows.h"
#include "SecretServiceReader.h"
#include "ShortcutRecorder.h"
#include "SyntheticKeys.h"
#include "TestSupport.h"
#include "WindowTestSupport.h"
#include "XInjector.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QProcess>
#include <QQuickItem>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Drives the preferences window end to end inside a live desktop session. Each fixture test builds
// a PreferencesView over an AppState, an account service pointed at a loopback server, and a
// shortcut store, then loads the view into a QML window and acts on it mostly through synthetic X
// input or accessibility actions. Results are read back from several places: the view's
// properties, QML items looked up by object name, the keyring, the settings file, and an AT-SPI
// dump helper run as a child process. SetUp must finish before any test step, and TearDown stops
// any hotkey service before it destroys the window. PrintTo lets GoogleTest print QString values
// in failure messages as quoted UTF-8.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Reply = FakePelloraServer::Reply;

// Account lookup path that validation calls. SetUp makes it answer 200 with kMeReply, so a typed
// key is accepted unless a test replaces this reply with a 401.
const QByteArray kMe = "/api/dedurev/me";
// The username in this body is what the connected label is later expected to show after "Connected
// as".
const QByteArray kMeReply = R"({"username":"ada","email":"ada@example.org"})";
// Typed through XTest key by key: letters and digits only.
const QString kKey = QStringLiteral("penvxbd2yhqwgy3nng");
// One mask character per key character, so its length equals kKey.size(), which is 18. The key
// contains the word "secret" so that searching dumps and logs for that substring reveals any leak
// of the typed key.
const QString kMask = QString(kKey.size(), QChar(0x25CF));

// Members are built in declaration order. The home and injector exist before AppState, and the
// server exists before the service that captures its URL; the view is created later by open()
// during SetUp.
class PreferencesWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here also skips the test body. TearDown still runs, which is why it checks the
        // session again before touching the keyring.
        if (!inDesktopSession())
            GTEST_SKIP() << "needs the desktop session (make test)";
        // Every click and tap below goes through this injector, so an unusable one ends the test
        // here.
        ASSERT_TRUE(keys.ok());
        // Typed as on a keyboard: the recorder takes no synthetic keys.
        ASSERT_TRUE(keys.typeAsKeyboard());
        // Each test starts with no stored key; the rejection and disconnect tests rely on this
        // when they expect nullopt from the keyring.
        secretservice::primeKeyring();
        deleteAPIKeyFromKeychain();
        // Default reply for every test; tests that need a rejection override it before validating.
        server.setReply("GET", kMe, Reply::json(200, kMeReply));
        // A fatal assertion inside open() only returns from open(), but GoogleTest then sees the
        // fatal failure after SetUp and does not run the body.
        open();
    }

    void TearDown() override
    {
        // Only set in the tests that start a hotkey service; it is stopped before the window and
        // the shared shortcut store's users go away.
        if (hotkeys)
            hotkeys->stop();
        // Destroying the window also destroys the view, so view dangles from here on.
        window.reset();
        if (inDesktopSession())
            deleteAPIKeyFromKeychain();
    }

    void open()
    {
        // The view is given the fixture's state, service and shortcut store. Ownership passes to
        // the window in the next call.
        auto owned = std::make_unique<PreferencesView>(appState, service, &shortcuts);
        // The raw pointer is taken before the move, because owned is empty afterwards.
        view = owned.get();
        QString error;
        // On failure, createWithView leaves the reason in error, which the assertion below prints.
        window = loader.createWithView(QStringLiteral("PreferencesWindow"), std::move(owned), &error);
        ASSERT_TRUE(window) << error.toStdString();
        // XTest input goes to whatever window has focus, so the window must be drawn and active
        // before any click or key.
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        window->requestActivate();
        ASSERT_TRUE(waitUntil([&] { return window->isActive(); }));
    }

    // Returns null for an item not currently in the scene. Tests use that to check whether a
    // control is shown, for example that the validate button is absent while the field is empty.
    QQuickItem *item(const char *name) { return findItem(window.get(), QString::fromLatin1(name)); }

    // Clicks the middle of the item through the X server, as a user would.
    void click(QQuickItem *target)
    {
        ASSERT_TRUE(target);
        // Let the layout place an item that has just appeared.
        spin(100ms);
        // The centre is taken in item coordinates and mapped to screen coordinates; a 200×40
        // button maps its point (100, 20).
        const QPointF centre = target->mapToGlobal(QPointF(target->width() / 2, target->height() / 2));
        // Coordinates are truncated to whole pixels, which stays inside any item at least one
        // pixel wide.
        keys.click(int(centre.x()), int(centre.y()));
    }
    void click(const char *name) { click(item(name)); }

    void type(const QString &text)
    {
        // Each character is sent as a one-letter keysym name. That only works for letters and
        // digits, because a character like '.' has a different keysym name.
        for (QChar c : text) {
            const QByteArray name(1, char(c.unicode()));
            keys.tap(name.constData());
        }
    }

    void typeKeyIntoField()
    {
        click("apiKeyField");
        // Typing before the field holds focus would send the keys elsewhere, so the click is
        // confirmed first.
        ASSERT_TRUE(waitUntil([&] { return item("apiKeyField")->hasActiveFocus(); }));
        type(kKey);
        // Reading the key back from the view, not from the field, confirms that the field forwards
        // its text to the view.
        ASSERT_TRUE(waitUntil([&] { return view->apiKeyInput() == kKey; })) << view->apiKeyInput().toStdString();
    }

    void connectThroughTheForm()
    {
        typeKeyIntoField();
        // The validate button only appears once the field holds text, so it has to be waited for
        // after typing.
        ASSERT_TRUE(waitUntil([&] { return item("validateButton") != nullptr; }));
        click("validateButton");
        // The long timeout covers the request to the loopback server and the view's state change
        // after the reply.
        ASSERT_TRUE(waitUntil([&] { return view->accountSection() == PreferencesView::AccountSection::connected; }, 30s));
    }

    // Every text the form shows, in the order of its items.
    QStringList texts()
    {
        QStringList all;
        // Hidden items and items without text are skipped, and duplicates are kept. Order follows
        // allItems, which the first test uses to check section order.
        for (QQuickItem *each : allItems(window.get()))
            if (each->isVisible() && !itemText(each).isEmpty())
                all << itemText(each);
        return all;
    }

    // What a screen reader finds in this process: one line per accessible.
    QStringList accessibleTree()
    {
        QProcess dump;
        // ATSPI_DUMP is a build-time path to the helper. Given "tree" and this process id, it
        // prints one tab-separated line per accessible object, which later checks split with
        // section().
        dump.start(QStringLiteral(ATSPI_DUMP), {QStringLiteral("tree"), QString::number(QCoreApplication::applicationPid())});
        // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
        // value. On timeout, the output read so far is still returned.
        EXPECT_TRUE(waitUntil([&] { return dump.state() == QProcess::NotRunning; }));
        return QString::fromUtf8(dump.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    IsolatedHome home;
    XInjector keys;
    AppState appState{std::make_shared<FakePermissionProbe>()};
    FakePelloraServer server;
    std::shared_ptr<PelloraService> service = std::make_shared<PelloraService>(appState, server.url());
    platform::KeyboardShortcuts shortcuts;
    std::shared_ptr<HotkeyService> hotkeys;
    QmlWindowLoader loader;
    std::unique_ptr<QQuickWindow> window;
    PreferencesView *view = nullptr; // owned by the window
};

TEST_F(PreferencesWindowTest, ShowsTheThreeSectionsInOrderAndNeverShrinksBelowItsMinimum)
{
    // Each expected text is searched for starting at the previous match. A text that is missing,
    // or that appears before its predecessor, gives -1 and fails.
    const QStringList shown = texts();
    const QStringList expected{QStringLiteral("Dictation Hotkey"),
                               QStringLiteral("Custom hotkey:"),
                               QStringLiteral("Record Shortcut"),
                               QStringLiteral("Default: Hold right-Super (always active)"),
                               QStringLiteral("Text Cleanup"),
                               QStringLiteral("Clean up transcripts"),
                               QStringLiteral("Removes filler words and fixes punctuation using a local AI model."),
                               QStringLiteral("Pellora Account")};
    qsizetype at = 0;
    for (const QString &text : expected) {
        at = shown.indexOf(text, at);
        EXPECT_GE(at, 0) << text.toStdString() << " missing or out of order in: " << shown.join(" | ").toStdString();
    }
    // In the key-entry state with an empty field, only the field is present: there is no validate
    // button and no error line.
    EXPECT_EQ(item("apiKeyField")->property("placeholderText").toString(), QStringLiteral("pellora_..."));
    EXPECT_EQ(item("validateButton"), nullptr);
    EXPECT_EQ(item("connectionError"), nullptr);
    grabToPng(window.get(), QStringLiteral("preferences-key-entry"));

    // The requested 120×90 is below the window's minimum, so the size read back must stay at least
    // 400×360.
    window->resize(120, 90);
    spin(100ms);
    EXPECT_GE(window->width(), 400);
    EXPECT_GE(window->height(), 360);
}

TEST_F(PreferencesWindowTest, TheKeyFieldIsMaskedOnScreenAndForAssistiveTechnology)
{
    // A screen reader listens while the key is typed and then rejected (the
    // field comes back holding it)...
    server.setReply("GET", kMe, Reply::json(401, R"({"error":"bad key"})"));
    // The listener subscribes to this process's events and prints READY once it is listening.
    // Waiting for that line before typing means no notification can be missed.
    QProcess listener;
    listener.start(QStringLiteral(ATSPI_DUMP),
                   {QStringLiteral("events"), QString::number(QCoreApplication::applicationPid()), QStringLiteral("60000")});
    ASSERT_TRUE(waitUntil([&] { return listener.canReadLine() || listener.state() == QProcess::NotRunning; }));
    ASSERT_EQ(listener.readLine().trimmed(), "READY") << listener.readAllStandardError().toStdString();
    // Captures standard output from here on, so the end of the test can check that the key never
    // reached the log.
    testsupport::StdoutCapture log;
    typeKeyIntoField();
    click("validateButton");
    ASSERT_TRUE(waitUntil([&] { return item("connectionError") != nullptr; }, 30s));
    // The form replacing the text of the field notifies listeners of the change.
    view->setApiKeyInput(kKey + QStringLiteral("2"));
    view->setApiKeyInput(kKey);
    spin(500ms); // notifications still on their way
    listener.terminate();
    ASSERT_TRUE(waitUntil([&] { return listener.state() == QProcess::NotRunning; }));
    const QStringList changes =
        QString::fromUtf8(listener.readAllStandardOutput()).split(QLatin1Char('\n')).filter(QStringLiteral("text-changed"));
    ASSERT_FALSE(changes.isEmpty()) << "no text notification reached the listener";
    for (const QString &change : changes) {
        // The payload is everything from the third tab-separated field on. It must consist solely
        // of mask characters, whatever its length.
        const QString payload = change.section(QLatin1Char('\t'), 2);
        EXPECT_EQ(payload, QString(payload.size(), QChar(0x25CF))) << change.toStdString();
    }

    // ...and one reading the form afterwards finds only the mask.
    const QStringList tree = accessibleTree();
    // The surrounding tabs make the role match a whole field, so exactly one password field must
    // exist.
    const QStringList fields = tree.filter(QStringLiteral("\tpassword text\t"));
    ASSERT_EQ(fields.size(), 1) << tree.join('\n').toStdString();
    // The third field is the accessible name, which is the placeholder. The fifth field is the
    // text, which must be the mask, not the key.
    EXPECT_EQ(fields.first().section(QLatin1Char('\t'), 2, 2), QStringLiteral("pellora_..."));
    EXPECT_EQ(fields.first().section(QLatin1Char('\t'), 4, 4), kMask);
    EXPECT_FALSE(tree.join('\n').contains(QStringLiteral("secret"))) << tree.join('\n').toStdString();
    // The other controls carry their names and roles too.
    for (const char *line : {"\tpush button\tValidate and save API key\t", "\tpush button\tCustom hotkey:\tRecord Shortcut\t",
                             "\tcheck box\tClean up transcripts\t",
                             "\tlabel\tInvalid API key \u2014 check the key and try again.\t"})
        EXPECT_EQ(tree.filter(QString::fromUtf8(line)).size(), 1) << line;

    // The screen shows the mask too.
    const QString shown = item("apiKeyField")->property("displayText").toString();
    // Comparing only the length, plus the absence of "secret", checks the mask without depending
    // on which mask character is drawn.
    EXPECT_EQ(shown.size(), kKey.size());
    EXPECT_FALSE(shown.contains(QStringLiteral("secret")));
    grabToPng(window.get(), QStringLiteral("preferences-key-typed"));

    // Return in the field does nothing.
    server.clearRequests();
    click("apiKeyField");
    keys.tap("Return");
    spin(300ms);
    // Return neither sends a request, nor changes the section, nor clears the field.
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(view->accountSection(), PreferencesView::AccountSection::keyEntry);
    EXPECT_EQ(view->apiKeyInput(), kKey);
    EXPECT_FALSE(log.text().contains(QStringLiteral("secret"))) << log.text().toStdString();
}

TEST_F(PreferencesWindowTest, AnAcceptedKeyShowsVerifyingThenTheConnectedAccount)
{
    typeKeyIntoField();
    // Holding the reply keeps the request pending, so the verifying state can be seen and captured
    // before release() lets it through.
    server.holdReplies(true);
    click("validateButton");
    ASSERT_TRUE(waitUntil([&] { return view->accountSection() == PreferencesView::AccountSection::verifying; }));
    spin(100ms);
    // While verifying, the field and the button are removed from the scene, not just disabled.
    EXPECT_EQ(item("apiKeyField"), nullptr);
    EXPECT_EQ(item("validateButton"), nullptr);
    EXPECT_TRUE(texts().contains(QStringLiteral("Verifying...")));
    grabToPng(window.get(), QStringLiteral("preferences-verifying"));

    server.release();
    ASSERT_TRUE(waitUntil([&] { return view->accountSection() == PreferencesView::AccountSection::connected; }, 30s));
    spin(100ms);
    EXPECT_EQ(itemText(item("connectedLabel")), QStringLiteral("Connected as ada"));
    EXPECT_EQ(itemText(item("disconnectButton")), QStringLiteral("Disconnect Account"));
    EXPECT_EQ(itemText(item("autoSaveSwitch")), QStringLiteral("Auto-save dictations to Pellora"));
    EXPECT_TRUE(texts().contains(QStringLiteral(
        "When enabled, each dictation is automatically saved as a Pellora note after text injection.")));
    EXPECT_EQ(item("apiKeyField"), nullptr);
    // On success the typed key is cleared from the view and is found in the keyring instead.
    EXPECT_TRUE(view->apiKeyInput().isEmpty());
    EXPECT_EQ(loadAPIKeyFromKeychain(), kKey);
    grabToPng(window.get(), QStringLiteral("preferences-connected"));
}

TEST_F(PreferencesWindowTest, ARejectedKeyComesBackUnderTheErrorLine)
{
    // A 401 from the lookup is what makes validation fail here.
    server.setReply("GET", kMe, Reply::json(401, R"({"error":"bad key"})"));
    typeKeyIntoField();
    click("validateButton");
    ASSERT_TRUE(waitUntil([&] { return item("connectionError") != nullptr; }, 30s));
    EXPECT_EQ(itemText(item("connectionError")), QStringLiteral("Invalid API key \u2014 check the key and try again."));
    // After the rejection the view, the field and the validate button all still hold or offer the
    // typed key, and nothing was written to the keyring.
    EXPECT_EQ(view->apiKeyInput(), kKey);
    EXPECT_EQ(item("apiKeyField")->property("length").toInt(), kKey.size());
    EXPECT_NE(item("validateButton"), nullptr);
    EXPECT_EQ(loadAPIKeyFromKeychain(), std::nullopt);
    grabToPng(window.get(), QStringLiteral("preferences-rejected"));
}

TEST_F(PreferencesWindowTest, DisconnectAsksThenCancelChangesNothingAndConfirmForgetsTheKey)
{
    connectThroughTheForm();
    // Both conditions are needed, because the alert item can still be in the scene while it is
    // hidden.
    auto alertShown = [&] { return item("disconnectAlert") && item("disconnectAlert")->isVisible(); };
    click("disconnectButton");
    ASSERT_TRUE(waitUntil([&] { return item("cancelDisconnect") && item("cancelDisconnect")->isVisible(); }));
    spin(300ms); // the alert's opening transition
    EXPECT_TRUE(texts().contains(QStringLiteral("Disconnect from Pellora?")));
    EXPECT_TRUE(texts().contains(QStringLiteral("Dictations will no longer be saved to Pellora.")));
    grabToPng(window.get(), QStringLiteral("preferences-disconnect-alert"));

    click("cancelDisconnect");
    // The view's flag drops at once, but the item only hides after the closing transition, hence
    // the pause before checking it.
    ASSERT_TRUE(waitUntil([&] { return !view->showDisconnectAlert(); }));
    spin(300ms);
    EXPECT_FALSE(alertShown());
    EXPECT_EQ(view->accountSection(), PreferencesView::AccountSection::connected);
    // Cancel leaves both the connected section and the stored key as they were.
    EXPECT_EQ(loadAPIKeyFromKeychain(), kKey);

    click("disconnectButton");
    ASSERT_TRUE(waitUntil([&] { return item("confirmDisconnect") && item("confirmDisconnect")->isVisible(); }));
    spin(300ms);
    click("confirmDisconnect");
    // Confirming returns the view to key entry. The field is recreated, so it is waited for
    // separately, and it starts empty.
    ASSERT_TRUE(waitUntil([&] { return view->accountSection() == PreferencesView::AccountSection::keyEntry; }));
    ASSERT_TRUE(waitUntil([&] { return item("apiKeyField") != nullptr; }));
    EXPECT_EQ(item("apiKeyField")->property("length").toInt(), 0);
    EXPECT_EQ(loadAPIKeyFromKeychain(), std::nullopt);
    // Disconnecting also clears the connection flag in the shared state, not only the keyring
    // entry.
    EXPECT_FALSE(appState.pelloraConnected());
}

TEST_F(PreferencesWindowTest, ClickingTheSwitchesWritesTheStateAndTheSettingsFile)
{
    connectThroughTheForm();
    click("textCleanupSwitch");
    // Both switches start on after connecting, so each click is expected to turn its setting off.
    ASSERT_TRUE(waitUntil([&] { return !appState.textCleanupEnabled(); }));
    click("autoSaveSwitch");
    ASSERT_TRUE(waitUntil([&] { return !appState.autoSaveToPellora(); }));
    // Opens the per-user INI file for this organisation and application name. The INI format
    // stores booleans as the text "false", hence the string comparison.
    QSettings file(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Pellora"), QStringLiteral("PelloraDedurev"));
    EXPECT_EQ(file.value(QStringLiteral("textCleanupEnabled")).toString(), QStringLiteral("false"));
    EXPECT_EQ(file.value(QStringLiteral("autoSaveToPellora")).toString(), QStringLiteral("false"));

    // And back, from the state to the switch.
    appState.setTextCleanupEnabled(true);
    // Checked with no wait, so the switch must follow a state change before the setter returns.
    EXPECT_TRUE(item("textCleanupSwitch")->property("checked").toBool());
}

// A screen reader runs the controls' actions (the calls its AT-SPI requests
// become): each button acts as clicked and each switch as toggled.
TEST_F(PreferencesWindowTest, AScreenReaderPressesTheButtonsAndTogglesTheSwitches)
{
    const QString press = QAccessibleActionInterface::pressAction();
    connectThroughTheForm();
    // One switch is driven by the toggle action and the other by press, so both actions are
    // covered.
    ASSERT_TRUE(doAccessibleAction(item("textCleanupSwitch"), QAccessibleActionInterface::toggleAction()));
    EXPECT_TRUE(waitUntil([&] { return !appState.textCleanupEnabled(); }));
    EXPECT_FALSE(item("textCleanupSwitch")->property("checked").toBool());
    ASSERT_TRUE(doAccessibleAction(item("autoSaveSwitch"), press));
    EXPECT_TRUE(waitUntil([&] { return !appState.autoSaveToPellora(); }));

    ASSERT_TRUE(doAccessibleAction(item("disconnectButton"), press));
    ASSERT_TRUE(waitUntil([&] { return item("cancelDisconnect") && item("cancelDisconnect")->isVisible(); }));
    // Driven the same way as the clicking test, but through accessibility actions alone, down to
    // revalidating a freshly typed key.
    ASSERT_TRUE(doAccessibleAction(item("cancelDisconnect"), press));
    ASSERT_TRUE(waitUntil([&] { return !view->showDisconnectAlert(); }));
    EXPECT_EQ(view->accountSection(), PreferencesView::AccountSection::connected);
    ASSERT_TRUE(doAccessibleAction(item("disconnectButton"), press));
    ASSERT_TRUE(waitUntil([&] { return item("confirmDisconnect") && item("confirmDisconnect")->isVisible(); }));
    ASSERT_TRUE(doAccessibleAction(item("confirmDisconnect"), press));
    ASSERT_TRUE(waitUntil([&] { return view->accountSection() == PreferencesView::AccountSection::keyEntry; }));

    ASSERT_TRUE(waitUntil([&] { return item("apiKeyField") != nullptr; }));
    typeKeyIntoField();
    ASSERT_TRUE(waitUntil([&] { return item("validateButton") != nullptr; }));
    ASSERT_TRUE(doAccessibleAction(item("validateButton"), press));
    EXPECT_TRUE(waitUntil([&] { return view->accountSection() == PreferencesView::AccountSection::connected; }, 30s));
}

TEST_F(PreferencesWindowTest, AShortcutRecordedInTheWindowStartsADictationAtOnce)
{
    // A running hotkey service is what turns the recorded chord into a dictation later in this
    // test.
    hotkeys = std::make_shared<HotkeyService>(appState, &shortcuts);
    hotkeys->start();
    // An unknown accessibility permission, rather than a denied one, keeps the service from
    // refusing to react.
    ASSERT_EQ(appState.permissionState().accessibility, PermissionStatus::unknown); // not marked denied
    QQuickItem *recorder = item("shortcutRecorder");

    click(recorder);
    ASSERT_TRUE(waitUntil([&] { return view->hotkeyRecorder()->recording(); }));
    EXPECT_EQ(itemText(recorder), QStringLiteral("Press Shortcut"));
    // The modifiers are held while d is tapped, then released in reverse order, as a user would
    // type the chord.
    keys.press("Control_L");
    keys.press("Alt_L");
    keys.tap("d");
    keys.release("Alt_L");
    keys.release("Control_L");
    ASSERT_TRUE(waitUntil([&] { return !view->hotkeyRecorder()->recording(); }));
    EXPECT_EQ(itemText(recorder), QStringLiteral("Ctrl+Alt+D"));
    // The shortcut store holds the chord as soon as recording ends, which is what the hotkey
    // service reads.
    EXPECT_EQ(shortcuts.displayText(platform::ShortcutName::customDictationHotkey()), QStringLiteral("Ctrl+Alt+D"));
    spin(100ms);
    grabToPng(window.get(), QStringLiteral("preferences-shortcut"));

    // Held, the combination drives the hotkey service: no restart needed.
    keys.press("Control_L");
    keys.press("Alt_L");
    keys.press("d");
    // Holding the chord starts recording, and releasing it moves to processing. Resetting to idle
    // afterwards lets the final check detect any new dictation.
    ASSERT_TRUE(waitUntil([&] { return appState.recordingState() == RecordingState::recording; }));
    keys.release("d");
    keys.release("Alt_L");
    keys.release("Control_L");
    ASSERT_TRUE(waitUntil([&] { return appState.recordingState() == RecordingState::processing; }));
    appState.setRecordingState(RecordingState::idle);

    // Escape cancels a recording and keeps the shortcut.
    click(recorder);
    ASSERT_TRUE(waitUntil([&] { return view->hotkeyRecorder()->recording(); }));
    keys.tap("Escape");
    ASSERT_TRUE(waitUntil([&] { return !view->hotkeyRecorder()->recording(); }));
    EXPECT_EQ(itemText(recorder), QStringLiteral("Ctrl+Alt+D"));

    // The clear button removes it, and with it the grab.
    ASSERT_TRUE(waitUntil([&] { return item("clearShortcut") != nullptr; }));
    click("clearShortcut");
    ASSERT_TRUE(waitUntil([&] { return !view->hotkeyRecorder()->hasShortcut(); }));
    EXPECT_EQ(itemText(recorder), QStringLiteral("Record Shortcut"));
    // With the shortcut cleared, holding the same chord for 400 ms must leave the state idle.
    keys.press("Control_L");
    keys.press("Alt_L");
    keys.press("d");
    spin(400ms);
    keys.release("d");
    keys.release("Alt_L");
    keys.release("Control_L");
    EXPECT_EQ(appState.recordingState(), RecordingState::idle);
}

TEST_F(PreferencesWindowTest, TheRecorderRefusesWhatTheShortcutFacilityRefuses)
{
    hotkeys = std::make_shared<HotkeyService>(appState, &shortcuts);
    hotkeys->start();
    // A second X connection grabs j. The refusal expected below names Ctrl+Alt+J as already in
    // use.
    XInjector rival;
    ASSERT_TRUE(rival.grabKey("j"));
    ShortcutRecorder *recorder = view->hotkeyRecorder();
    // An empty string when no refusal line is shown, so the waits below compare against text only.
    auto reason = [&] { return item("shortcutRefusal") ? itemText(item("shortcutRefusal")) : QString(); };

    click("shortcutRecorder");
    ASSERT_TRUE(waitUntil([&] { return recorder->recording(); }));
    // A plain key, a lone modifier, a combination another application holds.
    keys.tap("k");
    ASSERT_TRUE(waitUntil([&] { return reason() == ShortcutRecorder::plainKeyReason; })) << reason().toStdString();
    keys.tap("Shift_L");
    ASSERT_TRUE(waitUntil([&] { return reason() == ShortcutRecorder::loneModifierReason; })) << reason().toStdString();
    keys.press("Control_L");
    keys.press("Alt_L");
    keys.tap("j");
    keys.release("Alt_L");
    keys.release("Control_L");
    ASSERT_TRUE(waitUntil([&] { return reason() == QStringLiteral("Ctrl+Alt+J is already in use."); }))
        << reason().toStdString();
    // Each refusal leaves the recorder listening and stores nothing, so the next chord can be
    // tried at once.
    EXPECT_TRUE(recorder->recording());
    EXPECT_FALSE(recorder->hasShortcut());
    spin(100ms);
    grabToPng(window.get(), QStringLiteral("preferences-shortcut-refused"));
    // A paste chord, and Shift with a letter.
    keys.press("Shift_L");
    keys.tap("Insert");
    keys.release("Shift_L");
    ASSERT_TRUE(waitUntil([&] { return reason() == ShortcutRecorder::pasteChordReason.arg("Shift+Insert"); }))
        << reason().toStdString();
    keys.press("Shift_L");
    keys.tap("a");
    keys.release("Shift_L");
    ASSERT_TRUE(waitUntil([&] { return reason() == ShortcutRecorder::typesCharacterReason; })) << reason().toStdString();
    EXPECT_TRUE(recorder->recording());
    EXPECT_FALSE(recorder->hasShortcut());
    spin(100ms);
    grabToPng(window.get(), QStringLiteral("preferences-shortcut-refused-character"));
    keys.tap("Escape");
    ASSERT_TRUE(waitUntil([&] { return !recorder->recording(); }));
    // Escape ends recording and removes the refusal line with it.
    EXPECT_EQ(item("shortcutRefusal"), nullptr);
}

// Only keys typed on a keyboard make the shortcut: not another client's XTest
// keys, not a key event sent straight to the window, not the paste chord
// that text insertion falls back to. Each is dropped without a word; the
// chord typed after them is the one recorded.
TEST_F(PreferencesWindowTest, TheRecorderTakesOnlyKeysTypedOnAKeyboard)
{
    hotkeys = std::make_shared<HotkeyService>(appState, &shortcuts);
    hotkeys->start();
    ShortcutRecorder *recorder = view->hotkeyRecorder();
    // Counting signals shows that the ignored input produced neither a message nor a stored
    // shortcut.
    QSignalSpy messages(recorder, &ShortcutRecorder::messageChanged);
    QSignalSpy stored(&shortcuts, &platform::KeyboardShortcuts::shortcutChanged);
    click("shortcutRecorder");
    ASSERT_TRUE(waitUntil([&] { return recorder->recording(); }));

    // A separate injector connection, not the keyboard-typing one, sends this chord through XTest.
    XInjector xtest;
    xtest.press("Control_L");
    xtest.press("Alt_L");
    xtest.tap("j");
    xtest.release("Alt_L");
    xtest.release("Control_L");
    // Bits 2 and 3 of an X key event's state are ControlMask and Mod1Mask. The sent event
    // therefore claims Ctrl+Alt is held.
    constexpr unsigned kControlMask = 1 << 2, kMod1Mask = 1 << 3;
    keys.sendKeyTo(window->winId(), "k", kControlMask | kMod1Mask, true);
    keys.sendKeyTo(window->winId(), "k", kControlMask | kMod1Mask, false);
    // The paste chord used by text insertion is posted while the recorder is listening, and must
    // be ignored too.
    ASSERT_TRUE(platform::postPasteChord().ok());

    keys.press("Control_L");
    keys.press("Alt_L");
    keys.tap("d");
    keys.release("Alt_L");
    keys.release("Control_L");
    // The wait is longer because the three ignored inputs are still being delivered before the
    // typed chord.
    ASSERT_TRUE(waitUntil([&] { return !recorder->recording(); }, 10s));
    EXPECT_EQ(recorder->shortcutText(), QStringLiteral("Ctrl+Alt+D"));
    // One stored change means that only the typed chord was saved.
    EXPECT_EQ(stored.count(), 1) << "nothing was stored before the typed chord";
    EXPECT_EQ(messages.count(), 0) << recorder->message().toStdString();
}

TEST_F(PreferencesWindowTest, FollowsTheDesktopSwitchingToDark)
{
    // The connected section is reached by setting the state directly, without validating a key.
    appState.setPelloraConnected(true);
    appState.setPelloraUsername(QStringLiteral("ada"));
    // The red labels of the disconnect buttons read on their buttons.
    const auto expectReadable = [&](const char *name, const char *scheme) {
        QQuickItem *button = item(name);
        ASSERT_NE(button, nullptr) << name;
        auto *label = button->property("contentItem").value<QQuickItem *>();
        ASSERT_NE(label, nullptr) << name;
        const QColor text = label->property("color").value<QColor>();
        const QColor background = paletteColor(button, "button");
        // The label's colour is checked against its own button's background for a contrast of at
        // least 4.5.
        EXPECT_GE(contrastRatio(text, background), 4.5)
            << name << " on " << scheme << ": " << text.name().toStdString() << " on " << background.name().toStdString();
        // Red must exceed green by more than 60, so a label made readable by turning it grey would
        // still fail.
        EXPECT_GT(text.red(), text.green() + 60) << name << " stays red on " << scheme;
    };
    ASSERT_TRUE(waitUntil([&] { return item("disconnectButton") != nullptr; }));
    expectReadable("disconnectButton", "light");
    QImage shot;
    {
        // Leaving this block restores the light palette, which the assertions after it rely on.
        DarkPalette dark;
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        spin(100ms);
        // The shot is kept past the block so it can be checked once the palette is light again.
        shot = grabToPng(window.get(), QStringLiteral("preferences-connected-dark"));
        // The connected line takes the green meant for dark windows.
        EXPECT_EQ(item("connectedLabel")->property("color").value<QColor>(), QColor(0x4c, 0xd9, 0x64));
        expectReadable("disconnectButton", "dark");
        // A dark scheme with lighter buttons (qt6ct's "darker").
        QPalette lighterButtons = QGuiApplication::palette();
        lighterButtons.setColor(QPalette::Button, QColor(0x42, 0x42, 0x45));
        QGuiApplication::setPalette(lighterButtons);
        ASSERT_TRUE(showAndWaitForFrames(window.get()));
        expectReadable("disconnectButton", "dark with lighter buttons");
        view->requestDisconnect();
        ASSERT_TRUE(waitUntil([&] { return item("confirmDisconnect") && item("confirmDisconnect")->isVisible(); }));
        spin(300ms);
        grabToPng(window.get(), QStringLiteral("preferences-disconnect-alert-dark"));
        expectReadable("confirmDisconnect", "dark");
        // Closes the alert, so the light-scheme half can open a new one.
        view->cancelDisconnect();
        ASSERT_TRUE(waitUntil([&] { return !item("confirmDisconnect") || !item("confirmDisconnect")->isVisible(); }));
    }
    ASSERT_FALSE(isBlank(shot));
    // The corner pixel of the dark shot must be dark, which shows that the window background
    // followed the palette.
    EXPECT_LT(QColor(shot.pixel(2, 2)).lightness(), 80);
    // Back to light: the window and a dialog opened now follow.
    ASSERT_TRUE(showAndWaitForFrames(window.get()));
    // Back on the light palette, the connected label takes a different colour from the dark one
    // checked above.
    EXPECT_EQ(item("connectedLabel")->property("color").value<QColor>(), QColor(0x23, 0x9a, 0x3b));
    view->requestDisconnect();
    ASSERT_TRUE(waitUntil([&] { return item("confirmDisconnect") && item("confirmDisconnect")->isVisible(); }));
    spin(300ms);
    grabToPng(window.get(), QStringLiteral("preferences-disconnect-alert-light"));
    expectReadable("confirmDisconnect", "light");
}

TEST(PreferencesScene, TheMenusPreferencesItemOpensOneWindow)
{
    if (!inDesktopSession())
        GTEST_SKIP() << "needs the desktop session";
    // Runs without the fixture, through the app's own scene machinery and a menu whose callback
    // opens scenes by id.
    AppScenesFixture fixture(std::make_unique<AppDelegate>(std::make_shared<FakePermissionProbe>()));
    SceneWindows &scenes = fixture.scenes;
    MenuBarView menu(fixture.app.appDelegate().appState(), fixture.app.modelContainer(),
                     [&](const QString &id) { scenes.open(id); }, {}, {});

    menu.choosePreferences();
    // A QPointer, so the window's deletion after close() shows up as null.
    QPointer<QWindow> window = scenes.window(QStringLiteral("preferences"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), QStringLiteral("Preferences"));
    EXPECT_NE(window->findChild<PreferencesView *>(), nullptr);
    EXPECT_GE(window->minimumWidth(), 400);
    EXPECT_GE(window->minimumHeight(), 360);
    // Choosing the item a second time must reuse the open window rather than create another.
    menu.choosePreferences();
    EXPECT_EQ(scenes.window(QStringLiteral("preferences")), window.data()) << "one window per id";

    window->close();
    // Closing the scene window deletes it, unlike the fixture's window, which only hides.
    ASSERT_TRUE(waitUntil([&] { return window.isNull(); }));
}

} // namespace

namespace {

// Escape and Ctrl+W close the window as they close a desktop's preferences;
// with the disconnect alert open, Escape is the alert's Cancel and the window stays.
TEST_F(PreferencesWindowTest, EscapeAndCtrlWCloseTheWindowButEscapeInTheAlertIsCancel)
{
    // Each chord is a list of key names tapped together; back() names the last key for the trace.
    const std::vector<const char *> chords[] = {{"Escape"}, {"Control_L", "w"}};
    for (const auto &chord : chords) {
        SCOPED_TRACE(chord.back());
        // The previous chord hid the window. open() builds a fresh window and view, replacing the
        // hidden ones.
        if (!window->isVisible())
            open();
        keys.tapChord(chord);
        EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
    }

    open();
    appState.setPelloraUsername(QStringLiteral("ada"));
    appState.setPelloraConnected(true);
    // The alert is opened directly on the view, after faking a connected account in the state.
    view->requestDisconnect();
    ASSERT_TRUE(waitUntil([&] { return item("cancelDisconnect") && item("cancelDisconnect")->isVisible(); }));
    keys.tap("Escape");
    // The same key press would have closed the window by now.
    ASSERT_TRUE(waitUntil([&] { return !view->showDisconnectAlert(); }));
    // Escape closed the alert and left the window open and the account connected.
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(view->accountSection(), PreferencesView::AccountSection::connected);
}

} // namespace
