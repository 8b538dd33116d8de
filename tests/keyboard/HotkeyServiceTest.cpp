// The hotkey service on the desktop session's X server, driven by real key
// events from the tests' own XTest injector.
#include "BareX.h"
#include "KeyRecorder.h"
#include "TestSupport.h"
#include "XInjector.h"

#include "AppState.h"
#include "FakePermissionProbe.h"
#include "HotkeyService.h"
#include "KeyboardShortcuts.h"
#include "PermissionProbe.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QCoreApplication>
#include <QSettings>
#include <QStringList>

#include <gtest/gtest.h>

#include <unistd.h>

// Readable failures: log lines as text.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

#define REQUIRE_SESSION() \
    if (!inDesktopSession()) GTEST_SKIP() << "needs the desktop session (make test)"

using FakeProbe = testsupport::FakePermissionProbe;

std::shared_ptr<FakeProbe> makeProbe(bool trusted)
{
    auto probe = std::make_shared<FakeProbe>();
    probe->trusted = trusted;
    return probe;
}

const QString kPid = QString::number(getpid());
const QString kDown = QStringLiteral("[HotkeyService] flagsChanged: keyCode=54, flags=0x100110");
const QString kDownPressed = QStringLiteral("[HotkeyService] right-Command keyCode=54 isPressed=true");
const QString kUp = QStringLiteral("[HotkeyService] flagsChanged: keyCode=54, flags=0x100");
const QString kUpPressed = QStringLiteral("[HotkeyService] right-Command keyCode=54 isPressed=false");
const QString kUpCall = QStringLiteral("[HotkeyService] \u2192 handleRightCommandUp()");
const QString kCaptured = QStringLiteral("[HotkeyService] captured targetAppPID: ") + kPid;
const QString kFired = QStringLiteral("[HotkeyService] debounce fired \u2192 .recording");
const QString kIgnoredRecording = QStringLiteral("[HotkeyService] keyDown ignored \u2014 state is recording");
const QString kProcessing = QStringLiteral("[HotkeyService] \u2192 .processing, calling onProcessingStarted");

// The service's own lines, in order.
QStringList serviceLines(StdoutCapture &capture)
{
    spin(50ms); // let the last main-thread block print
    QStringList out;
    for (const QString &line : capture.text().split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("[HotkeyService]")))
            out << line;
    return out;
}

// Names of this process's threads as the system shows them (15 bytes at most).
QStringList threadNames()
{
    QStringList names;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromUtf8(comm.readAll()).trimmed();
    }
    return names;
}

class HotkeyServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SESSION();
        ASSERT_TRUE(keys.ok());
        ASSERT_TRUE(window.showFocused());
        service = std::make_shared<HotkeyService>(state, &shortcuts);
        weakService = service;
        service->onRecordingStarted = [this] { ++recordingCalls; };
        service->onProcessingStarted = [this] { ++processingCalls; };
        QObject::connect(&state, &AppState::recordingStateChanged, [this] {
            transitions.push_back(state.recordingState());
        });
        QObject::connect(&state, &AppState::permissionStateChanged, [this] { ++permissionWrites; });
    }

    void TearDown() override
    {
        // Also when a test dropped its reference: the tap keeps the service.
        if (auto s = weakService.lock())
            s->stop();
    }

    QStringList lines() { return serviceLines(capture); }

    bool waitForState(RecordingState s) { return waitUntil([&] { return state.recordingState() == s; }); }

    IsolatedHome home;
    std::shared_ptr<FakeProbe> probe = makeProbe(true);
    AppState state{probe};
    platform::KeyboardShortcuts shortcuts;
    XInjector keys;
    KeyRecorder window;
    std::shared_ptr<HotkeyService> service;
    std::weak_ptr<HotkeyService> weakService;
    StdoutCapture capture;
    int recordingCalls = 0;
    int processingCalls = 0;
    int permissionWrites = 0;
    std::vector<RecordingState> transitions;
};

TEST_F(HotkeyServiceTest, HoldingRightSuperRecordsThenProcesses)
{
    service->start();
    keys.press("Super_R");
    ASSERT_TRUE(waitForState(RecordingState::recording));
    spin(300ms);
    keys.release("Super_R");
    ASSERT_TRUE(waitForState(RecordingState::processing));

    EXPECT_EQ(lines(), QStringList({kDown, kDownPressed, kCaptured, kFired, kUp, kUpPressed, kUpCall, kProcessing}));
    EXPECT_EQ(transitions, (std::vector{RecordingState::recording, RecordingState::processing}));
    EXPECT_EQ(recordingCalls, 1);
    EXPECT_EQ(processingCalls, 1);
    EXPECT_EQ(state.targetAppPID(), int32_t(getpid()));
    // Swallowed: the focused window never saw the key.
    EXPECT_FALSE(window.sawKeycode(quint32(keys.keycode("Super_R"))));
}

TEST_F(HotkeyServiceTest, ReleaseWithinDebounceStaysIdle)
{
    service->start();
    keys.press("Super_R");
    ASSERT_TRUE(waitUntil([&] { return state.targetAppPID().has_value(); }));
    keys.release("Super_R");
    spin(400ms); // well past the debounce

    EXPECT_EQ(lines(), QStringList({kDown, kDownPressed, kCaptured, kUp, kUpPressed, kUpCall}));
    EXPECT_TRUE(transitions.empty());
    EXPECT_EQ(recordingCalls, 0);
    EXPECT_EQ(processingCalls, 0);
    EXPECT_EQ(state.targetAppPID(), int32_t(getpid())); // kept from the press
}

TEST_F(HotkeyServiceTest, SecondPressRestartsTheDebounce)
{
    service->start();
    // Each key is sent once the service has handled the one before, so its
    // lines (from the event thread and the main thread) come in this order.
    keys.press("Super_R");
    ASSERT_TRUE(waitUntil([&] { return lines().contains(kCaptured); }));
    keys.release("Super_R");
    ASSERT_TRUE(waitUntil([&] { return lines().contains(kUpCall); }));
    QElapsedTimer sinceSecondPress;
    keys.press("Super_R");
    sinceSecondPress.start();
    ASSERT_TRUE(waitForState(RecordingState::recording));
    const qint64 waited = sinceSecondPress.elapsed();
    keys.release("Super_R");
    ASSERT_TRUE(waitForState(RecordingState::processing));

    // The first press's debounce (due 100 ms after the second press) was cancelled.
    EXPECT_GE(waited, 190);
    EXPECT_EQ(lines(), QStringList({kDown, kDownPressed, kCaptured, kUp, kUpPressed, kUpCall, kDown, kDownPressed,
                                    kCaptured, kFired, kUp, kUpPressed, kUpCall, kProcessing}));
    EXPECT_EQ(recordingCalls, 1);
    EXPECT_EQ(processingCalls, 1);
}

struct BusyCase {
    const char *name;
    RecordingState busy;
    RecordingState afterRelease;
    QStringList expectedLines;
};

class HotkeyServiceBusy : public HotkeyServiceTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(HotkeyServiceBusy, KeyDownIsIgnoredWhileBusy)
{
    const BusyCase &c = GetParam();
    state.setRecordingState(c.busy);
    state.setTargetAppPID(777);
    transitions.clear();
    service->start();

    keys.press("Super_R");
    spin(300ms); // a debounce, had one been armed, would have fired
    keys.release("Super_R");
    ASSERT_TRUE(waitUntil([&] { return lines().size() >= c.expectedLines.size(); }));

    EXPECT_EQ(lines(), c.expectedLines);
    EXPECT_EQ(state.recordingState(), c.afterRelease);
    EXPECT_EQ(state.targetAppPID(), 777);
    EXPECT_EQ(recordingCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, HotkeyServiceBusy,
    ::testing::Values(
        // Releasing while recording still ends the recording.
        BusyCase{"recording", RecordingState::recording, RecordingState::processing,
                 {kDown, kDownPressed, QStringLiteral("[HotkeyService] keyDown ignored \u2014 state is recording"), kUp,
                  kUpPressed, kUpCall, kProcessing}},
        BusyCase{"processing", RecordingState::processing, RecordingState::processing,
                 {kDown, kDownPressed, QStringLiteral("[HotkeyService] keyDown ignored \u2014 state is processing"), kUp,
                  kUpPressed, kUpCall}}),
    [](const auto &info) { return std::string(info.param.name); });

// Every modifier is reported with its code and flags and reaches the window;
// only the right Super key is taken.
TEST_F(HotkeyServiceTest, OtherKeysPassThroughAndModifiersAreReported)
{
    struct Modifier {
        const char *keysym;
        int keyCode;
        const char *downFlags;
    };
    const Modifier modifiers[] = {
        {"Shift_L", 56, "20102"},   {"Shift_R", 60, "20104"},  {"Control_L", 59, "40101"},
        {"Control_R", 62, "42100"}, {"Alt_L", 58, "80120"},     {"Super_L", 55, "100108"},
    };
    service->start();
    QStringList expected;
    for (const Modifier &m : modifiers) {
        keys.tap(m.keysym);
        expected << QStringLiteral("[HotkeyService] flagsChanged: keyCode=%1, flags=0x%2").arg(m.keyCode).arg(QLatin1String(m.downFlags))
                 << QStringLiteral("[HotkeyService] flagsChanged: keyCode=%1, flags=0x100").arg(m.keyCode);
    }
    // Shift held over a letter: both reach the window, and the flags add up.
    keys.press("Shift_L");
    keys.tap("a");
    keys.press("Control_R");
    keys.release("Control_R");
    keys.release("Shift_L");
    expected << QStringLiteral("[HotkeyService] flagsChanged: keyCode=56, flags=0x20102")
             << QStringLiteral("[HotkeyService] flagsChanged: keyCode=62, flags=0x62102")
             << QStringLiteral("[HotkeyService] flagsChanged: keyCode=62, flags=0x20102")
             << QStringLiteral("[HotkeyService] flagsChanged: keyCode=56, flags=0x100");
    keys.tap("Super_R");
    expected << kDown << kDownPressed << kUp << kUpPressed;
    // Caps Lock: one event per toggle, the lock flag while locked.
    keys.tap("Caps_Lock");
    keys.tap("Caps_Lock");
    expected << QStringLiteral("[HotkeyService] flagsChanged: keyCode=57, flags=0x10100")
             << QStringLiteral("[HotkeyService] flagsChanged: keyCode=57, flags=0x100");
    keys.tap("b");
    ASSERT_TRUE(waitUntil([&] {
        for (const SeenKey &k : window.seen)
            if (k.key == Qt::Key_B && !k.press)
                return true;
        return false;
    }));

    // The window can see the last key before the service's thread has logged
    // it: wait for the lines too.
    auto flagLines = [&] {
        QStringList out;
        for (const QString &line : lines())
            if (line.contains(QLatin1String("flagsChanged")) || line.contains(QLatin1String("right-Command")))
                out << line;
        return out;
    };
    waitUntil([&] { return flagLines().size() >= expected.size(); });
    EXPECT_EQ(flagLines(), expected);

    for (const Modifier &m : modifiers)
        EXPECT_TRUE(window.sawKeycode(quint32(keys.keycode(m.keysym)))) << m.keysym;
    EXPECT_TRUE(window.sawKeycode(quint32(keys.keycode("a"))));
    EXPECT_TRUE(window.sawKeycode(quint32(keys.keycode("b"))));
    EXPECT_FALSE(window.sawKeycode(quint32(keys.keycode("Super_R"))));
}

TEST_F(HotkeyServiceTest, StopReleasesTheKeyAndCancelsTheDebounce)
{
    service->start();
    keys.press("Super_R");
    ASSERT_TRUE(waitUntil([&] { return state.targetAppPID().has_value(); }));
    service->stop();
    keys.release("Super_R");
    spin(400ms);
    EXPECT_TRUE(transitions.empty());
    EXPECT_EQ(recordingCalls, 0);

    // No longer grabbed: the key reaches the window, and nothing is logged.
    const qsizetype before = lines().size();
    keys.tap("Super_R");
    EXPECT_TRUE(waitUntil([&] { return window.sawKeycode(quint32(keys.keycode("Super_R"))); }));
    EXPECT_EQ(lines().size(), before);
}

TEST_F(HotkeyServiceTest, ServiceLivesUntilStop)
{
    const QString tapThread = QString::fromLatin1(HotkeyService::tapQueueLabel).left(15);
    std::weak_ptr<HotkeyService> weak = service;
    service->start();
    EXPECT_TRUE(waitUntil([&] { return threadNames().contains(tapThread); })); // named once it runs
    HotkeyService *raw = service.get();
    service.reset();
    ASSERT_FALSE(weak.expired()); // the tap's own reference

    keys.press("Super_R");
    ASSERT_TRUE(waitForState(RecordingState::recording));
    keys.release("Super_R");
    ASSERT_TRUE(waitForState(RecordingState::processing));

    raw->stop();
    EXPECT_TRUE(weak.expired());
    // The tap's thread ends; the system may list it for a moment after it
    // has been joined.
    EXPECT_TRUE(waitUntil([&] { return !threadNames().contains(tapThread); }));
}

TEST_F(HotkeyServiceTest, DebounceOfAGoneServiceSkips)
{
    service->start();
    keys.press("Super_R");
    ASSERT_TRUE(waitUntil([&] { return state.targetAppPID().has_value(); }));
    // Torn down while the debounce is pending, and dropped: the timer still
    // fires but finds nobody. stop() cancels it, so arm a new one by hand.
    service->stop();
    keys.release("Super_R");
    spin(50ms);
    service->handleRightCommandDown();
    service.reset();
    spin(300ms);
    EXPECT_TRUE(lines().contains(QStringLiteral("[HotkeyService] debounce fired but state is idle \u2014 skipping")));
    EXPECT_TRUE(transitions.empty());
}

// --- the user-defined shortcut ----------------------------------------------------

const platform::Shortcut kCtrlAltD{0x64 /* d */, platform::Shortcut::control | platform::Shortcut::alt};

TEST_F(HotkeyServiceTest, ShortcutDrivesTheSameStateMachine)
{
    ASSERT_TRUE(shortcuts.setShortcut(platform::ShortcutName::customDictationHotkey(), kCtrlAltD).ok());
    service->start();
    keys.press("Control_L");
    keys.press("Alt_L");
    keys.press("d");
    ASSERT_TRUE(waitForState(RecordingState::recording));
    spin(200ms);
    keys.release("d");
    keys.release("Alt_L");
    keys.release("Control_L");
    ASSERT_TRUE(waitForState(RecordingState::processing));

    QStringList own;
    for (const QString &line : lines())
        if (!line.contains(QLatin1String("flagsChanged")))
            own << line;
    // No "→ handleRightCommandUp()" line: that one belongs to the tap.
    EXPECT_EQ(own, QStringList({kCaptured, kFired, kProcessing}));
    EXPECT_EQ(recordingCalls, 1);
    EXPECT_EQ(processingCalls, 1);
    EXPECT_FALSE(window.sawKeycode(quint32(keys.keycode("d"))));
}

// A shortcut stored before paste chords were refused (or written by hand)
// is left ungrabbed with one line, so the paste that text insertion falls back
// to reaches the focused application and starts no dictation.
struct StoredPasteChord {
    const char *name;
    const char *stored; // as the settings file holds it
    const char *shown;
    std::vector<const char *> keys; // pressed in order, released in reverse
};

class HotkeyServiceStoredPasteChord : public HotkeyServiceTest,
                                      public ::testing::WithParamInterface<StoredPasteChord> {};

TEST_P(HotkeyServiceStoredPasteChord, IsNotGrabbedAndSaysSoOnce)
{
    const StoredPasteChord &chord = GetParam();
    {
        QSettings settings(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                           QCoreApplication::applicationName());
        settings.setValue(QStringLiteral("KeyboardShortcuts/customDictationHotkey"), QString::fromLatin1(chord.stored));
    }
    ASSERT_EQ(shortcuts.displayText(platform::ShortcutName::customDictationHotkey()), QString::fromLatin1(chord.shown));
    service->start();
    ASSERT_EQ(state.permissionState().accessibility, PermissionStatus::unknown) << "the service started";

    window.seen.clear();
    const quint32 key = quint32(keys.keycode(chord.keys.back()));
    for (const char *k : chord.keys)
        keys.press(k);
    for (auto k = chord.keys.rbegin(); k != chord.keys.rend(); ++k)
        keys.release(*k);
    EXPECT_TRUE(waitUntil([&] { return window.sawKeycode(key); })) << "the chord reaches the focused window";
    spin(400ms); // past the debounce
    EXPECT_EQ(state.recordingState(), RecordingState::idle);
    EXPECT_EQ(recordingCalls, 0);

    const QString line = QStringLiteral("[HotkeyService] customDictationHotkey %1 not grabbed \u2014 it is a paste "
                                        "chord, which text insertion sends")
                             .arg(QString::fromLatin1(chord.shown));
    EXPECT_EQ(lines().count(line), 1) << lines().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Chords, HotkeyServiceStoredPasteChord,
    ::testing::Values(StoredPasteChord{"ShiftInsert", "Shift+Insert", "Shift+Insert", {"Shift_L", "Insert"}},
                      StoredPasteChord{"CtrlV", "Ctrl+v", "Ctrl+V", {"Control_L", "v"}},
                      StoredPasteChord{"CtrlShiftV", "Ctrl+Shift+v", "Ctrl+Shift+V", {"Control_L", "Shift_L", "v"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HotkeyServiceTest, ShortcutDownAndRightSuperUpCompleteADictation)
{
    ASSERT_TRUE(shortcuts.setShortcut(platform::ShortcutName::customDictationHotkey(), kCtrlAltD).ok());
    service->start();
    keys.press("Control_L");
    keys.press("Alt_L");
    keys.press("d");
    ASSERT_TRUE(waitForState(RecordingState::recording));
    keys.press("Super_R");
    ASSERT_TRUE(waitUntil([&] { return lines().contains(kIgnoredRecording); }));
    keys.release("Super_R");
    ASSERT_TRUE(waitForState(RecordingState::processing));
    keys.release("d");
    keys.release("Alt_L");
    keys.release("Control_L");
    spin(100ms);

    QStringList own;
    for (const QString &line : lines())
        if (!line.contains(QLatin1String("flagsChanged")))
            own << line;
    EXPECT_EQ(own, QStringList({kCaptured, kFired, kDownPressed, kIgnoredRecording, kUpPressed, kUpCall, kProcessing}));
    EXPECT_EQ(state.recordingState(), RecordingState::processing);
    EXPECT_EQ(processingCalls, 1);
}

struct FailedStartCase {
    const char *name;
    bool trusted;
    bool keyTakenByAnotherClient;
};

class HotkeyServiceFailedStart : public HotkeyServiceTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(HotkeyServiceFailedStart, MarksAccessibilityDeniedAndInstallsNoHotkey)
{
    const FailedStartCase &c = GetParam();
    XInjector rival;
    if (c.keyTakenByAnotherClient) {
        ASSERT_TRUE(rival.grabKey("Super_R"));
    }
    probe->trusted = c.trusted;
    ASSERT_TRUE(shortcuts.setShortcut(platform::ShortcutName::customDictationHotkey(), kCtrlAltD).ok());
    std::weak_ptr<HotkeyService> weak = service;

    service->start();
    ASSERT_TRUE(waitUntil([&] { return state.permissionState().accessibility == PermissionStatus::denied; }));
    EXPECT_EQ(permissionWrites, 1);
    EXPECT_EQ(weak.use_count(), 1); // no extra reference is kept

    // Neither hotkey does anything; the shortcut reaches the window instead.
    keys.press("Control_L");
    keys.press("Alt_L");
    keys.tap("d");
    keys.release("Alt_L");
    keys.release("Control_L");
    keys.tap("Super_R");
    EXPECT_TRUE(waitUntil([&] { return window.sawKeycode(quint32(keys.keycode("d"))); }));
    spin(300ms);
    EXPECT_EQ(lines(), QStringList()); // a failed start prints nothing
    EXPECT_TRUE(transitions.empty());
}

INSTANTIATE_TEST_SUITE_P(Causes, HotkeyServiceFailedStart,
                         ::testing::Values(FailedStartCase{"notTrusted", false, false},
                                           FailedStartCase{"rightSuperGrabbedElsewhere", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HotkeyServiceWithoutDisplay, MarksAccessibilityDenied)
{
    IsolatedHome home;
    AppState state{makeProbe(true)};
    platform::KeyboardShortcuts shortcuts(nullptr, ":4711");
    auto service = std::make_shared<HotkeyService>(state, &shortcuts, ":4711");
    std::weak_ptr<HotkeyService> weak = service;
    StdoutCapture capture;

    service->start();
    EXPECT_TRUE(waitUntil([&] { return state.permissionState().accessibility == PermissionStatus::denied; }));
    EXPECT_EQ(weak.use_count(), 1);
    EXPECT_EQ(serviceLines(capture), QStringList());
    service->stop();
}

// --- a private bare X server: no window manager, a keyboard map we may change ----

class HotkeyServiceBareX : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.ok()) << "could not start a private Xvfb";
        display = server.display();
        shortcuts = std::make_unique<platform::KeyboardShortcuts>(nullptr, display.constData());
        service = std::make_shared<HotkeyService>(state, shortcuts.get(), display.constData());
        weakService = service;
    }
    void TearDown() override
    {
        if (auto s = weakService.lock())
            s->stop();
    }

    BareXServer server;
    QByteArray display;
    IsolatedHome home;
    AppState state{makeProbe(true)};
    std::unique_ptr<platform::KeyboardShortcuts> shortcuts;
    std::shared_ptr<HotkeyService> service;
    std::weak_ptr<HotkeyService> weakService;
    StdoutCapture capture;
};

struct BareFrontCase {
    const char *name;
    bool focusWindow;
    std::optional<int32_t> expectedPid;
    const char *expectedLine;
};

class HotkeyServiceBareXFront : public HotkeyServiceBareX, public ::testing::WithParamInterface<BareFrontCase> {};

// Without a window manager the input focus names the front application; with
// nothing focused there is none, and the log says -1.
TEST_P(HotkeyServiceBareXFront, CapturesTheFocusedApplication)
{
    const BareFrontCase &c = GetParam();
    PidWindow window(display.constData(), 4242);
    ASSERT_TRUE(window.ok());
    window.focus(c.focusWindow ? PidWindow::Focus::child : PidWindow::Focus::none);
    state.setTargetAppPID(777);
    service->start();

    XInjector keys(display.constData());
    keys.press("Super_R");
    ASSERT_TRUE(waitUntil([&] { return state.recordingState() == RecordingState::recording; }));
    keys.release("Super_R");
    ASSERT_TRUE(waitUntil([&] { return state.recordingState() == RecordingState::processing; }));

    EXPECT_EQ(state.targetAppPID(), c.expectedPid);
    EXPECT_EQ(serviceLines(capture).value(2), QString::fromUtf8(c.expectedLine));
}

INSTANTIATE_TEST_SUITE_P(
    Focus, HotkeyServiceBareXFront,
    ::testing::Values(BareFrontCase{"focusedWindow", true, 4242, "[HotkeyService] captured targetAppPID: 4242"},
                      BareFrontCase{"nothingFocused", false, std::nullopt, "[HotkeyService] captured targetAppPID: -1"}),
    [](const auto &info) { return std::string(info.param.name); });

// A layout change moves the right Super key: the stale grab is dropped and
// the service enables the tap again, which grabs the key where it is now.
TEST_F(HotkeyServiceBareX, TapFollowsTheKeyAfterAKeyboardMapChange)
{
    service->start();
    spin(100ms);
    const int movedTo = moveKeysymToFreeKey(display.constData(), "Super_R");
    ASSERT_NE(movedTo, 0);
    spin(300ms); // the change notice, the hop to the main thread, the new grab

    XInjector keys(display.constData());
    keys.sendKeycode(movedTo, true);
    ASSERT_TRUE(waitUntil([&] { return state.recordingState() == RecordingState::recording; }));
    keys.sendKeycode(movedTo, false);
    ASSERT_TRUE(waitUntil([&] { return state.recordingState() == RecordingState::processing; }));

    // A second client cannot take the key at its new place: the tap holds it.
    XInjector rival(display.constData());
    EXPECT_FALSE(rival.grabKey("Super_R"));
}

// A map change that drops the right Super key leaves the hotkey without a
// key: the log says so once, further changes are still followed, and the key
// works again as soon as a map puts it back.
TEST_F(HotkeyServiceBareX, HotkeyComesBackWhenTheKeyReturnsToTheMap)
{
    const QString missing = QStringLiteral("[HotkeyService] no key carries the right Super key after a keyboard "
                                           "map change \u2014 hotkey off until it returns");
    service->start();
    spin(100ms);
    XInjector keys(display.constData());
    const int code = keys.keycode("Super_R");
    ASSERT_NE(code, 0);

    setKeysym(display.constData(), code, nullptr);
    ASSERT_TRUE(waitUntil([&] { return serviceLines(capture).contains(missing); }));
    // Another change while the key is missing: no second line.
    const int moved = moveKeysymToFreeKey(display.constData(), "F12");
    ASSERT_NE(moved, 0);
    spin(300ms);
    EXPECT_EQ(serviceLines(capture).count(missing), 1);

    setKeysym(display.constData(), code, "Super_R");
    spin(300ms); // the change notice, the hop to the main thread, the new grab
    keys.sendKeycode(code, true);
    ASSERT_TRUE(waitUntil([&] { return state.recordingState() == RecordingState::recording; }));
    keys.sendKeycode(code, false);
    ASSERT_TRUE(waitUntil([&] { return state.recordingState() == RecordingState::processing; }));
    XInjector rival(display.constData());
    EXPECT_FALSE(rival.grabKey("Super_R"));

    // Gone again later: said again, once.
    setKeysym(display.constData(), code, nullptr);
    ASSERT_TRUE(waitUntil([&] { return serviceLines(capture).count(missing) == 2; }));
}

} // namespace
