// Key state, synthetic keys and the front application against real X servers:
// the desktop session's (with its window manager, or bare with
// DESKTOP_SESSION_NO_WM=1) and a private bare Xvfb for the no-manager path.
#include "BareX.h"
#include "KeyRecorder.h"
#include "TestSupport.h"
#include "XInjector.h"

#include "FrontApplication.h"
#include "KeyState.h"
#include "SyntheticKeys.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

using namespace testsupport;
using platform::FrontWindowSource;
using namespace std::chrono_literals;

namespace {

#define REQUIRE_SESSION() \
    if (!inDesktopSession()) GTEST_SKIP() << "needs the desktop session (make test)"

bool sessionHasWindowManager()
{
    QProcess p;
    p.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
    p.waitForFinished(5000);
    return p.readAllStandardOutput().contains("window id");
}

// --- front application -----------------------------------------------------

// Stands for this test process's pid in the table: the X server's own record
// of the client that made the window.
constexpr int32_t kThisProcess = -2;

std::string thisHost()
{
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

struct FocusCase {
    const char *name;
    std::optional<uint32_t> windowPid;
    PidWindow::Focus focus;
    enum { noManager, managerNamesWindow, managerNamesNothing } manager;
    std::optional<int32_t> expectedPid;
    FrontWindowSource expectedSource;
    enum { noMachine, thisMachine, otherMachine } machine = noMachine;
};
void PrintTo(const FocusCase &c, std::ostream *os) { *os << c.name; }

class FrontApplicationBareX : public ::testing::TestWithParam<FocusCase> {
protected:
    static void SetUpTestSuite() { s_server = new BareXServer; }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    static BareXServer *s_server;
};
BareXServer *FrontApplicationBareX::s_server = nullptr;

TEST_P(FrontApplicationBareX, FindsTheProcessOfTheFrontWindow)
{
    ASSERT_TRUE(s_server->ok()) << "could not start a private Xvfb";
    const FocusCase &c = GetParam();
    const QByteArray display = s_server->display();
    const std::string host = c.machine == FocusCase::thisMachine ? thisHost() : "elsewhere.invalid";
    PidWindow window(display.constData(), c.windowPid, c.machine == FocusCase::noMachine ? nullptr : host.c_str());
    ASSERT_TRUE(window.ok());
    window.focus(c.focus);
    if (c.manager != FocusCase::noManager)
        window.publishActive(c.manager == FocusCase::managerNamesWindow);

    const platform::FrontApplication front = platform::queryFrontApplication(display.constData());
    EXPECT_EQ(front.error, "");
    EXPECT_EQ(front.pid, c.expectedPid == kThisProcess ? std::optional<int32_t>(getpid()) : c.expectedPid);
    EXPECT_EQ(front.source, c.expectedSource);
}

using F = PidWindow::Focus;
INSTANTIATE_TEST_SUITE_P(
    Cases, FrontApplicationBareX,
    ::testing::Values(
        FocusCase{"focusOnChildUsesTopLevelPid", 4242, F::child, FocusCase::noManager, 4242, FrontWindowSource::inputFocus},
        FocusCase{"focusOnTopLevel", 4242, F::topLevel, FocusCase::noManager, 4242, FrontWindowSource::inputFocus},
        // Without _NET_WM_PID the X server names the client's process.
        FocusCase{"focusedWindowWithoutPid", std::nullopt, F::child, FocusCase::noManager, kThisProcess, FrontWindowSource::inputFocus},
        FocusCase{"managerNamesWindowWithoutPid", std::nullopt, F::none, FocusCase::managerNamesWindow, kThisProcess, FrontWindowSource::activeWindow},
        // A pid from another host names no local process: the X server's record wins.
        FocusCase{"pidOfAnotherHostIsIgnored", 4242, F::child, FocusCase::noManager, kThisProcess, FrontWindowSource::inputFocus, FocusCase::otherMachine},
        FocusCase{"managerNamesWindowOfAnotherHost", 4242, F::none, FocusCase::managerNamesWindow, kThisProcess, FrontWindowSource::activeWindow, FocusCase::otherMachine},
        FocusCase{"pidOfThisHostIsKept", 4242, F::child, FocusCase::noManager, 4242, FrontWindowSource::inputFocus, FocusCase::thisMachine},
        FocusCase{"focusNone", 4242, F::none, FocusCase::noManager, std::nullopt, FrontWindowSource::none},
        FocusCase{"focusPointerRoot", 4242, F::pointerRoot, FocusCase::noManager, std::nullopt, FrontWindowSource::none},
        // A window manager's answer wins over the plain focus, also when it is "nothing".
        FocusCase{"managerNamesWindow", 4242, F::none, FocusCase::managerNamesWindow, 4242, FrontWindowSource::activeWindow},
        FocusCase{"managerNamesNoWindow", 4242, F::child, FocusCase::managerNamesNothing, std::nullopt, FrontWindowSource::activeWindow}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FrontApplicationSession, ActiveQtWindowIsThisProcess)
{
    REQUIRE_SESSION();
    KeyRecorder window;
    ASSERT_TRUE(window.showFocused());
    // The manager publishes the activation a moment after Qt sees it.
    platform::FrontApplication front;
    const bool found = waitUntil([&] {
        front = platform::queryFrontApplication();
        return front.pid == int32_t(getpid());
    });
    EXPECT_TRUE(found) << "pid " << front.pid.value_or(-1) << " error " << front.error;
    EXPECT_EQ(front.source,
              sessionHasWindowManager() ? FrontWindowSource::activeWindow : FrontWindowSource::inputFocus);
}

// --- no display --------------------------------------------------------------

TEST(KeyboardWithoutDisplay, EveryQueryReportsTheDisplay)
{
    const char *missing = ":4711";
    const std::string expected = "cannot open X display ':4711'";

    const auto front = platform::queryFrontApplication(missing);
    EXPECT_EQ(front.error, expected);
    EXPECT_FALSE(front.pid.has_value());

    const auto down = platform::isRightSuperDown(missing);
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error(), expected);

    EXPECT_EQ(platform::postPasteChord(missing).error, expected);
}

// --- key state ---------------------------------------------------------------

TEST(KeyState, RightSuperIsToldApartFromLeft)
{
    REQUIRE_SESSION();
    XInjector keys;
    ASSERT_TRUE(keys.ok());
    struct Step {
        const char *press;
        bool expected;
    };
    for (const Step &s : {Step{"Super_R", true}, Step{"Super_L", false}}) {
        keys.press(s.press);
        const auto down = platform::isRightSuperDown();
        keys.release(s.press);
        ASSERT_TRUE(down.ok()) << down.error();
        EXPECT_EQ(down.value(), s.expected) << s.press;
    }
    const auto after = platform::isRightSuperDown();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after.value());
}

// --- synthetic keys -----------------------------------------------------------

// The paste chord is Shift+Insert and nothing else, whatever modifier the
// user still holds: a held key is lifted around the chord and is down again
// afterwards.
TEST(SyntheticKeys, PasteChordReachesTheFocusedWindowAsShiftInsertAlone)
{
    REQUIRE_SESSION();
    XInjector keys;
    ASSERT_TRUE(keys.ok());
    for (const char *held : {static_cast<const char *>(nullptr), "Shift_L", "Alt_L", "Control_R", "Super_L"}) {
        SCOPED_TRACE(held ? held : "nothing held");
        KeyRecorder window;
        ASSERT_TRUE(window.showFocused());
        if (held)
            keys.press(held);
        spin(50ms);
        window.seen.clear();

        const platform::XStatus status = platform::postPasteChord();
        ASSERT_TRUE(status.ok()) << status.error;
        ASSERT_TRUE(waitUntil([&] {
            return std::count_if(window.seen.begin(), window.seen.end(),
                                 [](const SeenKey &k) { return k.key == Qt::Key_Insert; }) == 2;
        }));
        spin(50ms);
        if (held) {
            EXPECT_TRUE(keys.isDown(held));
            keys.release(held);
        }

        std::vector<const SeenKey *> inserts;
        for (const SeenKey &k : window.seen)
            if (k.key == Qt::Key_Insert)
                inserts.push_back(&k);
        ASSERT_EQ(inserts.size(), 2u);
        EXPECT_TRUE(inserts[0]->press);
        EXPECT_EQ(inserts[0]->modifiers, Qt::ShiftModifier);
        EXPECT_FALSE(inserts[1]->press);
        // The chord's own keys are up again.
        EXPECT_FALSE(keys.isDown("Shift_L"));
        EXPECT_FALSE(keys.isDown("Insert"));
    }
}

TEST(SyntheticKeys, UnmappedKeysymPostsNothing)
{
    REQUIRE_SESSION();
    XInjector keys;
    // U+1F600 as a keysym: no key of a standard map carries it.
    const platform::KeyEvent events[] = {{platform::kKeysymControlL, true}, {0x101f600, true}};
    const platform::XStatus status = platform::postKeyEvents(events);
    EXPECT_EQ(status.error, "no key carries keysym U0001F600 (0x101f600) on the current keyboard map");
    // The Control press before the bad key was not posted either.
    EXPECT_FALSE(keys.isDown("Control_L"));
}

} // namespace
