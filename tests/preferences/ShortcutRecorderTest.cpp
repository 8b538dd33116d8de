// The recorder control's rules: what a key does while recording, what the
// facility refuses and how the stored shortcut changes. No display: nothing
// here has handlers, so the facility stores without grabbing.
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
                   XK_Shift_L_ = 0xffe1;
const Qt::KeyboardModifiers kCtrlAlt = Qt::ControlModifier | Qt::AltModifier;

class ShortcutRecorderTest : public ::testing::Test {
protected:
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
    QSignalSpy textChanged(&recorder, &ShortcutRecorder::shortcutTextChanged);

    recorder.startRecording();
    EXPECT_TRUE(recorder.recording());
    EXPECT_EQ(recorder.displayText(), ShortcutRecorder::pressPrompt);
    EXPECT_TRUE(recorder.handleKeyPress(Qt::Key_Control, XK_Control_L_, Qt::ControlModifier));
    EXPECT_TRUE(recorder.recording());
    EXPECT_TRUE(recorder.handleKeyPress(Qt::Key_D, XK_d_, kCtrlAlt));

    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(recorder.shortcutText(), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_EQ(recorder.displayText(), QStringLiteral("Ctrl+Alt+D"));
    EXPECT_TRUE(recorder.message().isEmpty());
    EXPECT_EQ(stored(), QStringLiteral("Ctrl+Alt+d"));
    EXPECT_EQ(textChanged.count(), 1);

    // The releases that follow change nothing.
    recorder.handleKeyRelease(Qt::Key_D);
    recorder.handleKeyRelease(Qt::Key_Control);
    EXPECT_TRUE(recorder.message().isEmpty());
}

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
    ASSERT_TRUE(shortcuts.setShortcut(ShortcutName::customDictationHotkey(), Shortcut{XK_F5_, 0}).ok());
    recorder.startRecording();
    const RefusedKey &key = GetParam();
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
                                 ShortcutRecorder::unusableKeyReason}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ShortcutRecorderTest, ALoneModifierIsRefusedWhenItIsLetGo)
{
    recorder.startRecording();
    recorder.handleKeyPress(Qt::Key_Shift, XK_Shift_L_, Qt::ShiftModifier);
    EXPECT_TRUE(recorder.message().isEmpty()); // a key may still follow
    recorder.handleKeyRelease(Qt::Key_Shift);
    EXPECT_EQ(recorder.message(), ShortcutRecorder::loneModifierReason);
    EXPECT_TRUE(recorder.recording());
    EXPECT_FALSE(recorder.hasShortcut());
}

TEST_F(ShortcutRecorderTest, ACombinationOfAnotherNameIsTaken)
{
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
    recorder.handleKeyPress(Qt::Key_D, XK_d_, Qt::NoModifier);
    ASSERT_FALSE(recorder.message().isEmpty());
    EXPECT_TRUE(recorder.handleKeyPress(Qt::Key_Escape, XK_Escape_, Qt::NoModifier));
    EXPECT_FALSE(recorder.recording());
    EXPECT_TRUE(recorder.message().isEmpty());
    EXPECT_EQ(recorder.displayText(), QStringLiteral("F5"));

    // Not recording: keys are not the recorder's.
    EXPECT_FALSE(recorder.handleKeyPress(Qt::Key_D, XK_d_, kCtrlAlt));
    EXPECT_EQ(stored(), QStringLiteral("F5"));

    recorder.clear();
    EXPECT_FALSE(recorder.hasShortcut());
    EXPECT_EQ(recorder.displayText(), ShortcutRecorder::recordPrompt);
    EXPECT_TRUE(stored().isEmpty());
}

TEST_F(ShortcutRecorderTest, AutoRepeatIsIgnored)
{
    recorder.startRecording();
    EXPECT_TRUE(recorder.handleKeyPress(Qt::Key_D, XK_d_, kCtrlAlt, /*autoRepeat=*/true));
    EXPECT_TRUE(recorder.recording());
    EXPECT_FALSE(recorder.hasShortcut());
}

} // namespace
