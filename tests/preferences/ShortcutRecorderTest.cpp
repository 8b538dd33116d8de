// The recorder control's rules: what a key does while recording, what the
// facility refuses and how the stored shortcut changes. No display: nothing
// here has handlers, so the facility stores without grabbing.
#include "AppState.h"
#include "FakePermissionProbe.h"
#include "ShortcutRecorder.h"
#include "TestSupport.h"

#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using platform::Shortcut;
using platform::ShortcutName;

// keysyms from <X11/keysymdef.h>
constexpr uint32_t XK_d_ = 0x64, XK_D_ = 0x44, XK_F5_ = 0xffc2, XK_Control_L_ = 0xffe3, XK_Escape_ = 0xff1b,
                   XK_Shift_L_ = 0xffe1, XK_v_ = 0x76, XK_V_ = 0x56, XK_Insert_ = 0xff63, XK_A_ = 0x41,
                   XK_space_ = 0x20, XK_eacute_ = 0xe9, XK_KP_7_ = 0xffb7, XK_1_ = 0x31;
const Qt::KeyboardModifiers kCtrlAlt = Qt::ControlModifier | Qt::AltModifier;

// Each test gets its own IsolatedHome, shortcut registry and recorder for the custom dictation
// hotkey; members are built in declaration order, so home exists before the other two and
// shortcuts exists before the recorder that is given it.
class ShortcutRecorderTest : public ::testing::Test {
protected:
    // Reads the hotkey back from the user-scope INI settings, so a test checks what was persisted
    // rather than what the recorder reports; with no stored value it returns an empty string,
    // which the clear test relies on.
    QString stored()
    {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Pellora"),
                           QStringLiteral("PelloraDedurev"));
        return settings.value(QStringLiteral("KeyboardShortcuts/customDictationHotkey")).toString();
    }

    testsupport::IsolatedHome home;
    platform::KeyboardShortcuts shortcuts;
    ShortcutRecorder recorder{shortcuts, ShortcutName::customDictationHotkey()};
};

TEST_F(ShortcutRecorderTest, RecordsACombinationAndShowsItTheDesktopsWay)
{
    EXPECT_EQ(recorder.displayText(), ShortcutRecorder::recordPrompt);
    EXPECT_FALSE(recorder.hasShortcut());
    // Counts shortcutTextChanged from here on: after arming, a bare Ctrl press and the accepted
    // combination, the count must be exactly 1, so only the accepted combination emits it.
    QSignalSpy textChanged(&recorder, &ShortcutRecorder::shortcutTextChanged);

    recorder.startRecording();
    EXPECT_TRUE(recorder.recording());
    EXPECT_EQ(recorder.displayText(), ShortcutRecorder::pressPrompt);
    // A lone modifier press is handled (true) without ending the recording; the recorder keeps
    // waiting for a non-modifier key.
    EXPECT_TRUE(recorder.handleKeyPress(Qt::Key_Control, XK_Control_L_, Qt::ControlModifier));
    EXPECT_TRUE(recorder.recording());
    // Ctrl+Alt with the keysym for lowercase d completes the combination, which ends recording and
    // stores it at once.
    EXPECT_TRUE(recorder.handleKeyPress(Qt::Key_D, XK_d_, kCtrlAlt));

    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(recorder.shortcutText(), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_EQ(recorder.displayText(), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_TRUE(recorder.message().isEmpty());
    // Stored and shown text differ: the settings keep the keysym's own lowercase d, while
    // shortcutText and displayText capitalise it as D.
    EXPECT_EQ(stored(), QStringLiteral("Ctrl+Alt+d"));
    EXPECT_EQ(textChanged.count(), 1);

    // The releases that follow change nothing.
    recorder.handleKeyRelease(Qt::Key_D);
    recorder.handleKeyRelease(Qt::Key_Control);
    // No lone-modifier message appears on these releases, since recording already ended with the
    // press of D.
    EXPECT_TRUE(recorder.message().isEmpty());
}

// One refused press: name becomes the case's test-name suffix, qtKey and keysym go together to
// handleKeyPress, and reason is the exact message expected.
struct RefusedKey {
    const char *name;
    int qtKey;
    uint32_t keysym;
    Qt::KeyboardModifiers modifiers;
    QString reason;
};

class ShortcutRecorderRefuses : public ShortcutRecorderTest, public ::testing::WithParamInterface<RefusedKey> {};

TEST_P(ShortcutRecorderRefuses, KeepsRecordingAndTheStoredShortcut)
{
    // F5 without modifiers is set through the registry directly rather than through the recorder,
    // so each case can show that a refusal leaves the stored value untouched.
    ASSERT_TRUE(shortcuts.setShortcut(ShortcutName::customDictationHotkey(), Shortcut{XK_F5_, 0}).ok());
    recorder.startRecording();
    const RefusedKey &key = GetParam();
    // A refused press still returns true; only the message and the unchanged recording state show
    // the refusal.
    EXPECT_TRUE(recorder.handleKeyPress(key.qtKey, key.keysym, key.modifiers));
    EXPECT_EQ(recorder.message(), key.reason);
    EXPECT_TRUE(recorder.recording());
    EXPECT_EQ(stored(), QStringLiteral("F5"));

    // The next good combination is taken and the reason goes.
    EXPECT_TRUE(recorder.handleKeyPress(Qt::Key_D, XK_D_, Qt::ShiftModifier | Qt::MetaModifier));
    EXPECT_EQ(recorder.shortcutText(), QStringLiteral("Shift+Super+D"));
    EXPECT_TRUE(recorder.message().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutRecorderRefuses,
    ::testing::Values(RefusedKey{"plainKey", Qt::Key_D, XK_d_, Qt::NoModifier, ShortcutRecorder::plainKeyReason},
                      // Keypad and group bits are no modifiers of a shortcut.
                      RefusedKey{"plainKeyOnTheKeypad", Qt::Key_D, XK_d_, Qt::KeypadModifier,
                                 ShortcutRecorder::plainKeyReason},
                      RefusedKey{"keyWithoutSymbol", Qt::Key_unknown, 0, Qt::ControlModifier,
                                 ShortcutRecorder::unusableKeyReason},
                      // The chords text insertion pastes with.
                      RefusedKey{"ctrlV", Qt::Key_V, XK_v_, Qt::ControlModifier,
                                 ShortcutRecorder::pasteChordReason.arg("Ctrl+V")},
                      RefusedKey{"shiftInsert", Qt::Key_Insert, XK_Insert_, Qt::ShiftModifier,
                                 ShortcutRecorder::pasteChordReason.arg("Shift+Insert")},
                      RefusedKey{"ctrlShiftV", Qt::Key_V, XK_V_, Qt::ControlModifier | Qt::ShiftModifier,
                                 ShortcutRecorder::pasteChordReason.arg("Ctrl+Shift+V")},
                      // Shift with a key that types: a capital, a blank, an
                      // accented letter, a keypad digit, a digit's symbol.
                      RefusedKey{"shiftLetter", Qt::Key_A, XK_A_, Qt::ShiftModifier,
                                 ShortcutRecorder::typesCharacterReason},
                      RefusedKey{"shiftSpace", Qt::Key_Space, XK_space_, Qt::ShiftModifier,
                                 ShortcutRecorder::typesCharacterReason},
                      RefusedKey{"shiftAccentedLetter", Qt::Key_Eacute, XK_eacute_, Qt::ShiftModifier,
                                 ShortcutRecorder::typesCharacterReason},
                      RefusedKey{"shiftKeypadDigit", Qt::Key_7, XK_KP_7_, Qt::ShiftModifier | Qt::KeypadModifier,
                                 ShortcutRecorder::typesCharacterReason},
                      RefusedKey{"shiftDigit", Qt::Key_Exclam, XK_1_, Qt::ShiftModifier,
                                 ShortcutRecorder::typesCharacterReason}),
    [](const auto &info) { return std::string(info.param.name); });

// Near the refused chords, what stays a shortcut.
TEST_F(ShortcutRecorderTest, ChordsNextToThePasteChordsAndShiftWithAFunctionKeyAreTaken)
{
    // Each entry sits one step from a refused case: Ctrl+Alt+V adds Alt to Ctrl+V, Shift+Super+V
    // has Super where Ctrl+Shift+V has Ctrl, Ctrl+Insert swaps Shift+Insert's modifier, Shift+F5
    // pairs Shift with a non-typing key and Alt+Shift+A adds Alt to a capital; the shown texts
    // order modifiers Ctrl, Alt, Shift, Super.
    const struct {
        int qtKey;
        uint32_t keysym;
        Qt::KeyboardModifiers modifiers;
        const char *shown;
    } taken[] = {{Qt::Key_V, XK_v_, Qt::ControlModifier | Qt::AltModifier, "Ctrl+Alt+V"},
                 {Qt::Key_V, XK_V_, Qt::ShiftModifier | Qt::MetaModifier, "Shift+Super+V"},
                 {Qt::Key_Insert, XK_Insert_, Qt::ControlModifier, "Ctrl+Insert"},
                 {Qt::Key_F5, XK_F5_, Qt::ShiftModifier, "Shift+F5"},
                 {Qt::Key_A, XK_A_, Qt::ShiftModifier | Qt::AltModifier, "Alt+Shift+A"}};
    // Each pass arms the recorder again, because every accepted entry ends the recording.
    for (const auto &key : taken) {
        SCOPED_TRACE(key.shown);
        recorder.startRecording();
        EXPECT_TRUE(recorder.handleKeyPress(key.qtKey, key.keysym, key.modifiers));
        EXPECT_TRUE(recorder.message().isEmpty()) << recorder.message().toStdString();
        EXPECT_FALSE(recorder.recording());
        EXPECT_EQ(recorder.shortcutText(), QString::fromLatin1(key.shown));
    }
}

// The pipeline pastes while it processes a dictation: the recorder is not
// armed then, and an armed one lets go when a dictation starts processing.
TEST(ShortcutRecorderDuringADictation, IsNotArmedWhileOneIsProcessed)
{
    testsupport::IsolatedHome home;
    platform::KeyboardShortcuts shortcuts;
    // This recorder is given the AppState as a third argument, so it can see the dictation state;
    // the fixture's recorder gets none.
    AppState state{std::make_shared<testsupport::FakePermissionProbe>()};
    ShortcutRecorder recorder{shortcuts, ShortcutName::customDictationHotkey(), &state};

    // While processing, arming is refused outright with busyReason: a key press returns false and
    // nothing is stored.
    state.setRecordingState(RecordingState::processing);
    recorder.startRecording();
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(recorder.message(), ShortcutRecorder::busyReason);
    EXPECT_FALSE(recorder.handleKeyPress(Qt::Key_Insert, XK_Insert_, Qt::ControlModifier));
    EXPECT_FALSE(recorder.hasShortcut());

    state.setRecordingState(RecordingState::idle);
    recorder.startRecording();
    EXPECT_TRUE(recorder.recording());
    EXPECT_TRUE(recorder.message().isEmpty());

    // Held hotkey: the recording starts; still armed until the processing.
    state.setRecordingState(RecordingState::recording);
    EXPECT_TRUE(recorder.recording());
    state.setRecordingState(RecordingState::processing);
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(recorder.message(), ShortcutRecorder::busyReason);
    EXPECT_FALSE(recorder.handleKeyPress(Qt::Key_Insert, XK_Insert_, Qt::ControlModifier));
    EXPECT_FALSE(recorder.hasShortcut());
}

TEST_F(ShortcutRecorderTest, ALoneModifierIsRefusedWhenItIsLetGo)
{
    recorder.startRecording();
    recorder.handleKeyPress(Qt::Key_Shift, XK_Shift_L_, Qt::ShiftModifier);
    EXPECT_TRUE(recorder.message().isEmpty()); // a key may still follow
    // Letting go of Shift with no other key pressed is what brings loneModifierReason, and
    // recording continues so another combination can be tried.
    recorder.handleKeyRelease(Qt::Key_Shift);
    EXPECT_EQ(recorder.message(), ShortcutRecorder::loneModifierReason);
    EXPECT_TRUE(recorder.recording());
    EXPECT_FALSE(recorder.hasShortcut());
}

TEST_F(ShortcutRecorderTest, ACombinationOfAnotherNameIsTaken)
{
    // Another name already holds Ctrl with Alt on keysym d; the recorder's matching press is
    // refused with the combination in its display form, recording continues and nothing is stored
    // for this name.
    ASSERT_TRUE(shortcuts.setShortcut(ShortcutName(QStringLiteral("other")), Shortcut{XK_d_, Shortcut::control | Shortcut::alt}).ok());
    recorder.startRecording();
    recorder.handleKeyPress(Qt::Key_D, XK_d_, kCtrlAlt);
    EXPECT_EQ(recorder.message(), QStringLiteral("Ctrl+Alt+D is already in use."));
    EXPECT_TRUE(recorder.recording());
    EXPECT_FALSE(recorder.hasShortcut());
}

TEST_F(ShortcutRecorderTest, EscapeCancelsAndClearRemoves)
{
    ASSERT_TRUE(shortcuts.setShortcut(ShortcutName::customDictationHotkey(), Shortcut{XK_F5_, 0}).ok());
    recorder.startRecording();
    // A plain D is refused first so that Escape can be shown clearing the message.
    recorder.handleKeyPress(Qt::Key_D, XK_d_, Qt::NoModifier);
    ASSERT_FALSE(recorder.message().isEmpty());
    // Escape without modifiers is handled as cancel, not refused as a plain key: recording stops,
    // the message clears and the display falls back to the stored F5.
    EXPECT_TRUE(recorder.handleKeyPress(Qt::Key_Escape, XK_Escape_, Qt::NoModifier));
    EXPECT_FALSE(recorder.recording());
    EXPECT_TRUE(recorder.message().isEmpty());
    EXPECT_EQ(recorder.displayText(), QStringLiteral("F5"));

    // Not recording: keys are not the recorder's.
    EXPECT_FALSE(recorder.handleKeyPress(Qt::Key_D, XK_d_, kCtrlAlt));
    EXPECT_EQ(stored(), QStringLiteral("F5"));

    // clear removes the stored shortcut: the display returns to recordPrompt and the setting reads
    // empty.
    recorder.clear();
    EXPECT_FALSE(recorder.hasShortcut());
    EXPECT_EQ(recorder.displayText(), ShortcutRecorder::recordPrompt);
    EXPECT_TRUE(stored().isEmpty());
}

TEST_F(ShortcutRecorderTest, AutoRepeatIsIgnored)
{
    recorder.startRecording();
    // An auto-repeated press is reported as handled yet ignored: recording goes on and no shortcut
    // is taken.
    EXPECT_TRUE(recorder.handleKeyPress(Qt::Key_D, XK_d_, kCtrlAlt, /*autoRepeat=*/true));
    EXPECT_TRUE(recorder.recording());
    EXPECT_FALSE(recorder.hasShortcut());
}

} // namespace
