// Named shortcuts: what a recorder makes of a key, the stored form, and the
// grab on the desktop session's X server.
#include "KeyRecorder.h"
#include "TestSupport.h"
#include "XInjector.h"

#include "KeyboardShortcuts.h"

#include <QCoreApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

// Lets gtest print a QString in failure messages as quoted text, so the compared strings stand out
// clearly.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace platform {
// Declared inside platform so gtest finds it by argument-dependent lookup; a shortcut prints in
// its stored form, e.g. Ctrl+Alt+d.
void PrintTo(const Shortcut &s, std::ostream *os) { *os << s.toStorage().toStdString(); }
} // namespace platform

using namespace testsupport;
using namespace std::chrono_literals;
using platform::Shortcut;
using platform::ShortcutName;

namespace {

// Tests that need the desktop session's X server are skipped rather than failed when run outside
// it.
#define REQUIRE_SESSION() \
    if (!inDesktopSession()) GTEST_SKIP() << "needs the desktop session (make test)"

// keysyms from <X11/keysymdef.h>
constexpr uint32_t XK_d_ = 0x64, XK_D_ = 0x44, XK_F5_ = 0xffc2, XK_Shift_L_ = 0xffe1, XK_Super_R_ = 0xffec,
                   XK_space_ = 0x20;
// Short aliases for the modifier bits of Shortcut; cases combine them with bitwise or, e.g. kCtrl
// | kAlt for Ctrl+Alt.
constexpr uint32_t kCtrl = Shortcut::control, kAlt = Shortcut::alt, kShift = Shortcut::shift, kSuper = Shortcut::super;

// --- what a recorder makes of a key event ----------------------------------------

struct KeyEventCase {
    // Used as the gtest parameter name by the name generator below, so it must be a valid
    // identifier and unique within the suite.
    const char *name;
    // Raw X keysym as a recorder receives it, which may be the shifted form such as XK_D_.
    uint32_t keysym;
    // Qt modifiers held with the key; Qt::MetaModifier stands for Super, as the case
    // shiftedLetterIsStoredLowerCase shows.
    Qt::KeyboardModifiers modifiers;
    // nullopt when the event must not become a shortcut.
    std::optional<Shortcut> expected;
};

class ShortcutFromKeyEvent : public ::testing::TestWithParam<KeyEventCase> {};

TEST_P(ShortcutFromKeyEvent, Recognises)
{
    // Comparing the optionals checks both a refusal and, on success, the exact keysym and modifier
    // bits.
    EXPECT_EQ(Shortcut::fromKeyEvent(GetParam().keysym, GetParam().modifiers), GetParam().expected);
}

// Cases cover normalisation (D with Shift becomes d) and refusals: a letter alone, a modifier or
// the Super key as the key itself, and keysym 0; a function key needs no modifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutFromKeyEvent,
    ::testing::Values(
        KeyEventCase{"ctrlAltD", XK_d_, Qt::ControlModifier | Qt::AltModifier, Shortcut{XK_d_, kCtrl | kAlt}},
        KeyEventCase{"shiftedLetterIsStoredLowerCase", XK_D_, Qt::ShiftModifier | Qt::MetaModifier,
                     Shortcut{XK_d_, kShift | kSuper}},
        KeyEventCase{"functionKeyMayStandAlone", XK_F5_, Qt::NoModifier, Shortcut{XK_F5_, 0}},
        KeyEventCase{"plainLetterIsRefused", XK_d_, Qt::NoModifier, std::nullopt},
        KeyEventCase{"loneModifierIsRefused", XK_Shift_L_, Qt::ShiftModifier, std::nullopt},
        KeyEventCase{"superKeyItselfIsRefused", XK_Super_R_, Qt::MetaModifier, std::nullopt},
        KeyEventCase{"noSymbol", 0, Qt::ControlModifier, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// --- stored form ------------------------------------------------------------------------

struct StorageCase {
    const char *name;
    // Text as written to settings; on success toStorage must give it back unchanged.
    const char *stored;
    std::optional<Shortcut> expected;
    // Display form, compared only when parsing succeeds; the key is shown capitalised, d as D and
    // space as Space.
    const char *display; // when expected
};

class ShortcutStorage : public ::testing::TestWithParam<StorageCase> {};

// Parsing is strict: every rejected case yields nullopt, and every accepted string must round-trip
// exactly, so each shortcut has one stored spelling.
TEST_P(ShortcutStorage, ReadsOnlyWhatItWrites)
{
    const StorageCase &c = GetParam();
    const auto parsed = Shortcut::fromStorage(QString::fromLatin1(c.stored));
    // ASSERT so the dereferences below never run when parsing and expectation disagree.
    ASSERT_EQ(parsed, c.expected);
    if (parsed) {
        EXPECT_EQ(parsed->toStorage(), QString::fromLatin1(c.stored)); // round trip
        EXPECT_EQ(parsed->displayText(), QString::fromLatin1(c.display));
    }
}

// Accepted strings list modifiers in the order Ctrl, Alt, Shift, Super; rejected ones include a
// trailing plus with no key, an unknown or repeated modifier, an unknown key name and a modifier
// key used as the key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutStorage,
    ::testing::Values(StorageCase{"ctrlAltD", "Ctrl+Alt+d", Shortcut{XK_d_, kCtrl | kAlt}, "Ctrl+Alt+D"},
                      StorageCase{"superF5", "Super+F5", Shortcut{XK_F5_, kSuper}, "Super+F5"},
                      StorageCase{"allModifiers", "Ctrl+Alt+Shift+Super+space",
                                  Shortcut{XK_space_, kCtrl | kAlt | kShift | kSuper}, "Ctrl+Alt+Shift+Super+Space"},
                      StorageCase{"empty", "", std::nullopt, ""},
                      StorageCase{"noKey", "Ctrl+", std::nullopt, ""},
                      StorageCase{"unknownModifier", "Hyper+d", std::nullopt, ""},
                      StorageCase{"repeatedModifier", "Ctrl+Ctrl+d", std::nullopt, ""},
                      StorageCase{"unknownKey", "Ctrl+nosuchkey", std::nullopt, ""},
                      StorageCase{"modifierAsKey", "Ctrl+Shift_L", std::nullopt, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// --- settings ---------------------------------------------------------------------------

QSettings appSettings()
{
    // The tests write and read the key KeyboardShortcuts/<name> through this INI file, found by
    // organisation and application name in the user scope, to see what the facility stores.
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                     QCoreApplication::applicationName());
}

// With nothing stored the name has no shortcut and no display text; a stored value that is an
// incomplete string, a number or a list must also read as no shortcut.
TEST(ShortcutSettings, NoDefaultAndDamagedValuesMeanNone)
{
    IsolatedHome home;
    platform::KeyboardShortcuts shortcuts;
    const ShortcutName &name = ShortcutName::customDictationHotkey();
    EXPECT_EQ(name.text(), QStringLiteral("customDictationHotkey"));
    EXPECT_FALSE(shortcuts.shortcut(name).has_value());
    EXPECT_EQ(shortcuts.displayText(name), QString());

    // Writes each damaged value under the facility's settings key; the integer and list cases
    // check that a non-string type is not taken for a shortcut.
    for (const QVariant &damaged : {QVariant(QStringLiteral("Ctrl+Alt+")), QVariant(42), QVariant(QStringList{"x"})}) {
        appSettings().setValue(QStringLiteral("KeyboardShortcuts/customDictationHotkey"), damaged);
        EXPECT_FALSE(shortcuts.shortcut(name).has_value()) << damaged.toString().toStdString();
    }
}

// The chords text insertion pastes with are never recorded, so never grabbed;
// the ones beside them are.
TEST(ShortcutSettings, PasteChordsAreRefusedAndTheStoredShortcutKept)
{
    IsolatedHome home;
    platform::KeyboardShortcuts shortcuts;
    const ShortcutName &name = ShortcutName::customDictationHotkey();
    // A working shortcut is stored first so each refusal can be seen to leave it in place.
    appSettings().setValue(QStringLiteral("KeyboardShortcuts/customDictationHotkey"), QStringLiteral("F5"));
    constexpr uint32_t XK_v_ = 0x76, XK_Insert_ = 0xff63;
    const struct {
        Shortcut shortcut;
        bool paste;
    } cases[] = {{{XK_v_, kCtrl}, true},          {{XK_Insert_, kShift}, true}, {{XK_v_, kCtrl | kShift}, true},
                 {{XK_v_, kCtrl | kAlt}, false},  {{XK_v_, kSuper}, false},     {{XK_Insert_, kCtrl}, false},
                 {{XK_Insert_, kShift | kAlt}, false}};
    // Ctrl+V, Shift+Insert and Ctrl+Shift+V count as paste chords; adding Alt or Super, or using
    // Ctrl with Insert, does not.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shortcut.toStorage().toStdString());
        EXPECT_EQ(c.shortcut.isPasteChord(), c.paste);
        // Non-paste chords are only classified here; recording them checks the keyboard map, which
        // needs the desktop session this test does not require.
        if (!c.paste)
            continue;
        const platform::XStatus status = shortcuts.setShortcut(name, c.shortcut);
        EXPECT_FALSE(status.ok());
        // taken is false: the refusal comes from the chord itself, not from another name or client
        // holding it.
        EXPECT_FALSE(status.taken);
        EXPECT_EQ(shortcuts.displayText(name), QStringLiteral("F5"));
    }
}

TEST(ShortcutSettings, RecordAndResetPersistAndNotify)
{
    REQUIRE_SESSION(); // recording checks the combination against the keyboard map
    IsolatedHome home;
    platform::KeyboardShortcuts shortcuts;
    const ShortcutName &name = ShortcutName::customDictationHotkey();
    // The spy keeps every shortcutChanged emission with its arguments; the set and the reset below
    // account for the two expected.
    QSignalSpy changed(&shortcuts, &platform::KeyboardShortcuts::shortcutChanged);

    ASSERT_TRUE(shortcuts.setShortcut(name, Shortcut{XK_d_, kCtrl | kAlt}).ok());
    EXPECT_EQ(appSettings().value(QStringLiteral("KeyboardShortcuts/customDictationHotkey")).toString(),
              QStringLiteral("Ctrl+Alt+d"));
    // A second facility (as after a restart) reads it back.
    platform::KeyboardShortcuts later;
    // later is built after the write, so its answer comes from settings; the display shows D while
    // the stored form keeps d.
    EXPECT_EQ(later.displayText(name), QStringLiteral("Ctrl+Alt+D"));

    // One combination serves one name only.
    const auto clash = shortcuts.setShortcut(ShortcutName(QStringLiteral("other")), Shortcut{XK_d_, kCtrl | kAlt});
    // The error names the holder and taken is true, which tells a clash apart from a refused
    // chord.
    EXPECT_EQ(clash.error, "the shortcut is already used by customDictationHotkey");
    EXPECT_TRUE(clash.taken);

    shortcuts.reset(name);
    // Reset removes the settings key rather than storing an empty value, and the other instance
    // sees no shortcut either.
    EXPECT_FALSE(appSettings().contains(QStringLiteral("KeyboardShortcuts/customDictationHotkey")));
    EXPECT_FALSE(later.shortcut(name).has_value());
    ASSERT_EQ(changed.count(), 2);
    // The second emission carries the name's text as its first argument.
    EXPECT_EQ(changed.at(1).at(0).toString(), QStringLiteral("customDictationHotkey"));
}

// --- the grab -----------------------------------------------------------------------------

class ShortcutGrab : public ::testing::Test {
protected:
    // A skip inside SetUp makes gtest skip the test body. The window is focused before the grab so
    // keys the grab does not take land in it.
    void SetUp() override
    {
        REQUIRE_SESSION();
        ASSERT_TRUE(keys.ok());
        ASSERT_TRUE(window.showFocused());
        ASSERT_TRUE(shortcuts.setShortcut(name, Shortcut{XK_d_, kCtrl | kAlt}).ok());
    }

    // Counts downs and ups; onMainThread turns false, and stays so, if any down callback runs off
    // the application's main thread.
    void registerCounters()
    {
        shortcuts.onKeyDown(name, [this] {
            ++downs;
            onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        });
        shortcuts.onKeyUp(name, [this] { ++ups; });
    }

    // Control and Alt go down before the key, so the key arrives with both modifiers already held.
    void pressCombination(const char *key = "d")
    {
        keys.press("Control_L");
        keys.press("Alt_L");
        keys.press(key);
    }
    // Reverse order: the key goes up while Ctrl and Alt are still held.
    void releaseCombination(const char *key = "d")
    {
        keys.release(key);
        keys.release("Alt_L");
        keys.release("Control_L");
    }

    // Members are built in declaration order, so home exists before shortcuts and is destroyed
    // after it.
    IsolatedHome home;
    platform::KeyboardShortcuts shortcuts;
    const ShortcutName &name = ShortcutName::customDictationHotkey();
    XInjector keys;
    KeyRecorder window;
    int downs = 0;
    int ups = 0;
    bool onMainThread = true;
};

// Adds a string parameter naming a lock key, or empty for none, to the grab fixture.
class ShortcutGrabLocks : public ShortcutGrab, public ::testing::WithParamInterface<const char *> {};

// Held long enough for the server's own auto-repeat, and pressed again while
// held: one down, one up, whatever lock is on.
TEST_P(ShortcutGrabLocks, OneDownOneUpPerPress)
{
    const char *lock = GetParam();
    // A lock key is tapped once to switch it on and tapped again after the release to switch it
    // back off for later tests.
    if (*lock)
        keys.tap(lock);
    registerCounters();

    pressCombination();
    // A second press of d while held stands for a repeat; with the 800 ms hold, long enough for
    // server auto-repeat, it must still yield only one down.
    keys.press("d"); // a repeat of the held key
    spin(800ms);
    releaseCombination();
    // Waits up to 2 s for the single up; the result is asserted only after the lock is turned off
    // again, so a failure still restores it.
    const bool done = waitUntil([&] { return ups == 1; }, 2s);
    if (*lock)
        keys.tap(lock);

    ASSERT_TRUE(done);
    // Short pause so a late extra down or up would still be counted.
    spin(50ms);
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 1);
    EXPECT_TRUE(onMainThread);
    // The grabbed d never reaches the focused window.
    EXPECT_FALSE(window.sawKeycode(quint32(keys.keycode("d"))));
}

INSTANTIATE_TEST_SUITE_P(Locks, ShortcutGrabLocks, ::testing::Values("", "Num_Lock", "Caps_Lock"),
                         [](const auto &info) {
                             // The empty parameter is named noLock because a test name cannot be
                             // empty.
                             return *info.param ? std::string(info.param) : std::string("noLock");
                         });

// Holding Shift as well makes a different combination: the grab must leave it alone, so d reaches
// the window and no down is counted.
TEST_F(ShortcutGrab, OnlyTheExactCombinationIsTaken)
{
    registerCounters();
    // Ctrl+Shift+Alt+d is another combination: it reaches the window.
    keys.press("Shift_L");
    pressCombination();
    releaseCombination();
    keys.release("Shift_L");
    ASSERT_TRUE(waitUntil([&] { return window.sawKeycode(quint32(keys.keycode("d"))); }));
    EXPECT_EQ(downs, 0);
}

// Recording Ctrl+Alt+e replaces the grab on d: d now reaches the window, while e fires the handler
// once.
TEST_F(ShortcutGrab, RecordingAgainMovesTheGrab)
{
    registerCounters();
    ASSERT_TRUE(shortcuts.setShortcut(name, Shortcut{0x65 /* e */, kCtrl | kAlt}).ok());
    pressCombination("d");
    releaseCombination("d");
    ASSERT_TRUE(waitUntil([&] { return window.sawKeycode(quint32(keys.keycode("d"))); }));
    EXPECT_EQ(downs, 0);

    pressCombination("e");
    releaseCombination("e");
    ASSERT_TRUE(waitUntil([&] { return ups == 1; }));
    EXPECT_EQ(downs, 1);
}

// rival is a second X client holding a grab on j; setShortcut must report the server's BadAccess
// with taken set, keep Ctrl+Alt+D and still answer to it.
TEST_F(ShortcutGrab, CombinationHeldByAnotherClientIsRefusedAndTheOldOneKept)
{
    registerCounters();
    XInjector rival;
    ASSERT_TRUE(rival.grabKey("j"));
    const auto status = shortcuts.setShortcut(name, Shortcut{0x6a /* j */, kCtrl | kAlt});
    EXPECT_EQ(status.error, "cannot grab the shortcut: BadAccess (attempt to access private resource denied) "
                            "(another application uses it)");
    EXPECT_TRUE(status.taken);
    EXPECT_EQ(shortcuts.displayText(name), QStringLiteral("Ctrl+Alt+D"));

    pressCombination();
    releaseCombination();
    ASSERT_TRUE(waitUntil([&] { return ups == 1; }));
    EXPECT_EQ(downs, 1);
}

// After removeAllHandlers the combination is no longer taken: d reaches the window and neither
// counter moves.
TEST_F(ShortcutGrab, RemovingAllHandlersReleasesTheCombination)
{
    registerCounters();
    shortcuts.removeAllHandlers();
    pressCombination();
    releaseCombination();
    ASSERT_TRUE(waitUntil([&] { return window.sawKeycode(quint32(keys.keycode("d"))); }));
    // Pause so any late callback would arrive before the counters are checked.
    spin(50ms);
    EXPECT_EQ(downs, 0);
    EXPECT_EQ(ups, 0);
}

} // namespace
