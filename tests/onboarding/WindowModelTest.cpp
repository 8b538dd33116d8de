// The onboarding window's model: where it starts, how it moves on, what it
// records, and what it does to its window.
#include "AppState.h"
#include "OnboardingFakes.h"
#include "OnboardingStepView.h"
#include "OnboardingWindow.h"
#include "SymbolIcon.h"
#include "TestSupport.h"
#include "UserDefaults.h"

#include <QSignalSpy>
#include <QWindow>

#include <gtest/gtest.h>

using namespace onboardingtest;
using std::chrono::milliseconds;

namespace {

constexpr auto G = PermissionStatus::granted;
constexpr auto D = PermissionStatus::denied;
constexpr auto U = PermissionStatus::unknown;

// Fixture for the window tests. Members are built in declaration order, so the fake system exists
// before AppState is handed its probe. Timed behaviour is driven by advance, which moves the fake
// system's clock instead of waiting.
class OnboardingWindowModel : public ::testing::Test {
protected:
    testsupport::IsolatedHome home;
    FakeSystem system;
    AppState state{system.probe};

    // Records the permissions before the window is built, so its constructor sees them, then calls
    // appeared() to put it on screen. A window that never got appeared() ignores later permission
    // changes, as FollowsOnlyWhatTheShownStepWaitsForAndOnlyOnScreen shows.
    std::unique_ptr<OnboardingWindow> open(PermissionStatus accessibility, PermissionStatus microphone)
    {
        state.setPermissionState({accessibility, microphone});
        auto window = std::make_unique<OnboardingWindow>(state, system.platform());
        window->appeared();
        return window;
    }
    // advance(0) is still needed to run work that is due now, such as the first check after
    // requestPermission.
    void advance(int ms) { system.clock->advance(milliseconds(ms)); }
};

// Each row gives the recorded permissions at open and the expected start: step index, whether the
// completion view shows, the counter text and which step view waits. With both granted there is no
// step view at all.
TEST_F(OnboardingWindowModel, StartsWhereThePermissionsSay)
{
    struct Row {
        PermissionStatus accessibility, microphone;
        int step;
        bool completion;
        const char *counter;
        std::optional<PermissionType> shownStep;
    } rows[] = {
        {D, D, 0, false, "Step 1 of 2", PermissionType::accessibility},
        {U, U, 0, false, "Step 1 of 2", PermissionType::accessibility},
        {G, D, 1, false, "Step 2 of 2", PermissionType::microphone},
        // A granted microphone alone changes nothing: Accessibility comes first.
        {D, G, 0, false, "Step 1 of 2", PermissionType::accessibility},
        {G, G, 1, true, "", std::nullopt},
    };
    // SCOPED_TRACE labels any failure with the row's two statuses.
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << toString(row.accessibility).toStdString() << "/"
                                        << toString(row.microphone).toStdString());
        auto window = open(row.accessibility, row.microphone);
        EXPECT_EQ(window->currentStep(), row.step);
        EXPECT_EQ(window->showingCompletion(), row.completion);
        EXPECT_FALSE(window->animated()) << "the start is never animated";
        // The counter is compared only while a step shows. The completion row's empty counter is
        // never checked.
        if (!row.completion) {
            EXPECT_EQ(window->stepCounterText(), QString::fromUtf8(row.counter));
        }
        if (row.shownStep) {
            ASSERT_NE(window->step(), nullptr);
            EXPECT_EQ(window->step()->permissionType(), *row.shownStep);
            EXPECT_EQ(window->step()->stepState(), StepState::waiting);
        } else {
            EXPECT_EQ(window->step(), nullptr);
        }
    }
}

// The complete path from two denied permissions to the completion view, with the recording into
// AppState counted through its change signal.
TEST_F(OnboardingWindowModel, WalksThroughBothStepsToAllSet)
{
    auto window = open(D, D);
    QSignalSpy permissionWrites(&state, &AppState::permissionStateChanged);

    // Accessibility: the bus is off at the first check, then the user turns it on.
    OnboardingStepView *accessibility = window->step();
    accessibility->requestPermission();
    // The first check runs at once and finds the fake probe untrusted, so the step turns denied.
    advance(0);
    EXPECT_EQ(accessibility->stepState(), StepState::denied);
    system.probe->trusted = true;
    // Within 1500 ms a further poll sees the trusted flag and shows the checkmark.
    advance(1500);
    EXPECT_EQ(accessibility->stepState(), StepState::granted);
    EXPECT_EQ(state.permissionState().accessibility, D) << "recorded only when the step reports it";
    // 500 ms after the checkmark the grant is recorded, exactly one change signal fires, and the
    // window moves animated to step 2.
    advance(500);
    EXPECT_EQ(state.permissionState().accessibility, G);
    EXPECT_EQ(permissionWrites.count(), 1);
    EXPECT_EQ(window->currentStep(), 1);
    EXPECT_EQ(window->stepCounterText(), QStringLiteral("Step 2 of 2"));
    EXPECT_TRUE(window->animated());
    ASSERT_NE(window->step(), nullptr);
    EXPECT_EQ(window->step()->permissionType(), PermissionType::microphone);
    EXPECT_EQ(window->step()->stepState(), StepState::waiting) << "the new step starts afresh";

    // Microphone: refused first, then allowed in the settings.
    OnboardingStepView *microphone = window->step();
    microphone->requestPermission();
    // The fake answers the microphone prompt with a refusal. That answer arrives asynchronously,
    // so the test waits for it instead of moving the clock.
    system.microphone->answer(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return microphone->stepState() == StepState::denied; }));
    system.probe->microphone = int(platform::MicrophoneAuthorization::authorized);
    // Once the probe reports authorized, a check due now turns the step granted. 500 ms later the
    // grant is recorded and the completion view replaces the step.
    advance(0);
    EXPECT_EQ(microphone->stepState(), StepState::granted);
    advance(500);
    EXPECT_EQ(state.permissionState().microphone, G);
    EXPECT_TRUE(window->showingCompletion());
    EXPECT_TRUE(window->animated());
    EXPECT_EQ(window->step(), nullptr);
    EXPECT_EQ(permissionWrites.count(), 2);

    // Nothing polls any more.
    const int checks = system.probe->checks;
    advance(20000);
    EXPECT_EQ(system.probe->checks, checks);
}

// A permission that AppState gains by itself (the permission watcher, a
// refresh) is taken by the step that waits for it as its own poll would: the
// checkmark at once, the next view 0.5 s later. A step that comes while its
// permission is already granted takes it at once too.
TEST_F(OnboardingWindowModel, FollowsPermissionsThatArriveByThemselves)
{
    // How the first step was left before the permission arrives: untouched, or refused through its
    // own request.
    enum class Before { waiting, denied };
    struct Row {
        const char *name;
        PermissionState atOpen;
        Before step; // what the user did on the first step before
        PermissionState arrives; // then AppState says this
        // Whether 0.5 s after the first move the completion view shows. That happens only when the
        // microphone is granted too.
        bool completionAfterASecond;
    } rows[] = {
        {"accessibility arrives, step untouched", {D, D}, Before::waiting, {G, D}, false},
        {"accessibility arrives while refused", {D, D}, Before::denied, {G, D}, false},
        {"accessibility arrives, microphone was there", {D, G}, Before::waiting, {G, G}, true},
        {"both arrive at once", {D, D}, Before::denied, {G, G}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto window = open(row.atOpen.accessibility, row.atOpen.microphone);
        ASSERT_EQ(window->currentStep(), 0);
        OnboardingStepView *first = window->step();
        if (row.step == Before::denied) {
            first->requestPermission();
            advance(0);
            ASSERT_EQ(first->stepState(), StepState::denied);
        }
        // The change arrives through AppState alone, and the step reacts synchronously: granted,
        // checkmark, no more polling, all before the clock moves.
        state.setPermissionState(row.arrives);
        EXPECT_EQ(first->stepState(), StepState::granted);
        EXPECT_TRUE(first->showCheckmark());
        EXPECT_FALSE(first->isPolling());
        // The move happens exactly 500 ms later: not at 499, but at 500.
        advance(499);
        EXPECT_EQ(window->currentStep(), 0);
        advance(1);
        EXPECT_EQ(window->currentStep(), 1);
        EXPECT_TRUE(window->animated()) << "moves on as after its own grant";
        // A further 500 ms: a microphone step that arrives already granted moves on the same way
        // to completion, otherwise it waits.
        advance(500);
        EXPECT_EQ(window->showingCompletion(), row.completionAfterASecond);
        if (!row.completionAfterASecond)
            EXPECT_EQ(window->step()->stepState(), StepState::waiting);
        // Sixty more seconds change nothing, because no poll or timer moves the window further.
        advance(60000);
        EXPECT_EQ(window->showingCompletion(), row.completionAfterASecond) << "nothing more happens by itself";
    }
}

TEST_F(OnboardingWindowModel, FollowsOnlyWhatTheShownStepWaitsForAndOnlyOnScreen)
{
    // The microphone while the Accessibility step shows: that step waits on.
    auto window = open(D, D);
    // A microphone grant recorded while the Accessibility step shows is ignored: the step keeps
    // waiting even after 2 s.
    state.setMicrophonePermission(G);
    advance(2000);
    EXPECT_EQ(window->currentStep(), 0);
    EXPECT_EQ(window->step()->stepState(), StepState::waiting);
    // Its turn comes after the Accessibility grant: it moves on by itself.
    system.probe->trusted = true;
    window->step()->requestPermission();
    // The request's immediate check finds the grant, and 500 ms later step 2 comes up already
    // granted from the earlier microphone grant. After another 500 ms it reaches completion.
    advance(500);
    ASSERT_EQ(window->currentStep(), 1);
    EXPECT_EQ(window->step()->stepState(), StepState::granted);
    advance(500);
    EXPECT_TRUE(window->showingCompletion());

    // Not on screen (not yet shown, or closed): nothing is taken.
    state.setPermissionState({D, D});
    // Built but never given appeared(), so it is not on screen.
    OnboardingWindow hidden(state, system.platform());
    state.setAccessibilityPermission(G);
    EXPECT_EQ(hidden.step()->stepState(), StepState::waiting);
    auto closed = open(D, D);
    // disappeared() takes the window off screen again, after which neither state changes nor the
    // clock move it.
    closed->disappeared();
    state.setAccessibilityPermission(G);
    EXPECT_EQ(closed->step()->stepState(), StepState::waiting);
    advance(1000);
    EXPECT_EQ(closed->currentStep(), 0);
}

// One window manager name, in the first row, makes the window a splash screen that draws its own
// border. Every other name, and an empty one, keeps a normal window. In all rows the close and
// minimise buttons are left out.
TEST_F(OnboardingWindowModel, WindowFlagsLeaveOutCloseAndMinimiseFromTheStart)
{
    struct Row {
        const char *windowManager;
        Qt::WindowType type;
        bool ownBorder;
    } rows[] = {
        {"Openbox", Qt::SplashScreen, true}, // ignores the Motif hints for both buttons
        {"KWin", Qt::Window, false},
        {"Mutter", Qt::Window, false},
        {"GNOME Shell", Qt::Window, false},
        {"", Qt::Window, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.windowManager);
        system.windowManager = QString::fromUtf8(row.windowManager);
        OnboardingWindow window(state, system.platform());
        const Qt::WindowFlags flags = window.windowFlags();
        // WindowType_Mask keeps only the type bits, so the hints are checked separately below.
        EXPECT_EQ(flags & Qt::WindowType_Mask, row.type);
        EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
        EXPECT_TRUE(flags & Qt::CustomizeWindowHint) << "without it Qt adds every button back";
        EXPECT_TRUE(flags & Qt::WindowTitleHint);
        EXPECT_EQ(window.drawsOwnBorder(), row.ownBorder);
        // windowFlagsValue exposes the same flags as a plain int.
        EXPECT_EQ(window.windowFlagsValue(), int(flags));
    }
}

// For each palette, text colours must reach 4.5:1 against the window, and symbol colours 3:1.
TEST(OnboardingColours, EveryColourReadsOnLightAndDarkWindows)
{
    struct Row {
        const char *name;
        QColor window, windowText, dimmed, accent;
    } rows[] = {
        // Fusion's light palette: its placeholder text gave 3.75:1.
        {"Fusion light", QColor(0xef, 0xef, 0xef), Qt::black, QColor(0x00, 0x00, 0x00, 0x80), QColor(0x30, 0x8c, 0xc6)},
        {"white", Qt::white, Qt::black, QColor(0xa0, 0xa0, 0xa0), QColor(0x3d, 0xae, 0xe9)},
        // A dark scheme whose accent gave the step symbol 2.37:1.
        {"dark", QColor(0x2b, 0x2b, 0x2b), QColor(0xee, 0xee, 0xee), QColor(0x70, 0x70, 0x70), QColor(0x1d, 0x4f, 0x8a)},
        {"near black", QColor(0x10, 0x10, 0x10), Qt::white, QColor(0x50, 0x50, 0x50), QColor(0x00, 0x33, 0x99)},
    };
    // This test does not use the fixture, so it builds its own fake system and state. colours()
    // takes the palette roles as arguments, so the window's own palette plays no part.
    FakeSystem system;
    AppState state(system.probe);
    OnboardingWindow window(state, system.platform());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QVariantMap colours = window.colours(row.window, row.windowText, row.dimmed, row.accent);
        for (const char *key : {"secondaryText", "greenText", "orangeText"})
            EXPECT_GE(SymbolIcon::contrastRatio(colours.value(key).value<QColor>(), row.window), 4.5) << key;
        for (const char *key : {"accentSymbol", "greenSymbol"})
            EXPECT_GE(SymbolIcon::contrastRatio(colours.value(key).value<QColor>(), row.window), 3.0) << key;
        // Still dimmed: the secondary text stays apart from the primary one.
        EXPECT_GT(SymbolIcon::contrastRatio(colours.value("secondaryText").value<QColor>(), row.windowText), 1.2);
    }
}

// readableOn is given a colour, the background, a text colour and the ratio to reach. It returns
// the colour unchanged when it already reaches the ratio, and otherwise moves it only as far as
// needed.
TEST(OnboardingColours, ReadableColoursAreLeftAsTheyAreAndOthersMovedNoFurtherThanNeeded)
{
    const QColor white(Qt::white), black(Qt::black);
    // Already enough: unchanged.
    EXPECT_EQ(SymbolIcon::readableOn(QColor(0x59, 0x59, 0x59), white, black, 4.5), QColor(0x59, 0x59, 0x59));
    // Too light: darkened just past 4.5:1, not to black.
    const QColor darkened = SymbolIcon::readableOn(QColor(0x99, 0x99, 0x99), white, black, 4.5);
    EXPECT_GE(SymbolIcon::contrastRatio(darkened, white), 4.5);
    // The upper bound of 4.6 proves the darkening stops just past the threshold instead of jumping
    // to the text colour.
    EXPECT_LT(SymbolIcon::contrastRatio(darkened, white), 4.6);
    // Alpha counts as drawn over the background.
    const QColor halfBlack = SymbolIcon::readableOn(QColor(0, 0, 0, 0x80), white, black, 4.5);
    // A half-transparent input comes back opaque, as it looks drawn over the background.
    EXPECT_EQ(halfBlack.alpha(), 255);
    EXPECT_GE(SymbolIcon::contrastRatio(halfBlack, white), 4.5);
    // A text colour that falls short itself: the best there is.
    EXPECT_EQ(SymbolIcon::readableOn(QColor(0x80, 0x80, 0x80), QColor(0x77, 0x77, 0x77), QColor(0x88, 0x88, 0x88), 4.5),
              black);
}

// checkExistingPermissions is called directly, without appeared(). A move made from it is not
// animated, and it must stop the first step's running poll.
TEST_F(OnboardingWindowModel, MovingOnStopsTheOldStepsPoll)
{
    // Accessibility already granted when the window opened, but the first
    // step's poll was running: the appearance handler moves on without it.
    state.setPermissionState({D, D});
    OnboardingWindow window(state, system.platform());
    OnboardingStepView *first = window.step();
    first->requestPermission();
    advance(0);
    ASSERT_TRUE(first->isPolling());
    state.setAccessibilityPermission(G);
    window.checkExistingPermissions();
    EXPECT_FALSE(first->isPolling());
    EXPECT_EQ(window.currentStep(), 1);
    EXPECT_FALSE(window.animated());
}

TEST_F(OnboardingWindowModel, GrantAfterTheWindowIsGoneIsStillRecorded)
{
    auto window = open(D, D);
    system.probe->trusted = true;
    window->step()->requestPermission();
    advance(0);
    // The window goes off screen and is destroyed while the 500 ms recording delay is still
    // pending. The grant must be recorded anyway.
    window->disappeared();
    window.reset();
    advance(500);
    EXPECT_EQ(state.permissionState().accessibility, G);
}

// Two plain QWindows stand for the application's windows. Completing onboarding hides only the one
// titled "Onboarding" and records the launch flag in UserDefaults.
TEST_F(OnboardingWindowModel, GetStartedRecordsTheLaunchAndClosesTheWindow)
{
    QWindow other;
    other.setTitle(QStringLiteral("Recent Dictations"));
    other.show();
    QWindow onboarding;
    onboarding.setTitle(QStringLiteral("Onboarding"));
    onboarding.show();
    auto window = open(G, G);
    ASSERT_TRUE(window->showingCompletion());
    EXPECT_EQ(window->completionTitle(), QStringLiteral("All Set!"));
    EXPECT_EQ(window->completionMessage(), QStringLiteral("Pellora Zaveviv is ready to use. You can close this window."));
    EXPECT_EQ(window->getStartedText(), QStringLiteral("Get Started"));
    EXPECT_EQ(window->heading(), QStringLiteral("Pellora Zaveviv Setup"));

    window->completeOnboarding();
    EXPECT_EQ(UserDefaults::boolValue(QStringLiteral("hasLaunchedBefore")), std::optional<bool>(true));
    EXPECT_FALSE(onboarding.isVisible());
    EXPECT_TRUE(other.isVisible());
}

// With no window titled "Onboarding", completing still records the launch flag.
TEST_F(OnboardingWindowModel, GetStartedWithoutAWindowOnlyRecords)
{
    auto window = open(G, G);
    window->completeOnboarding();
    EXPECT_EQ(UserDefaults::boolValue(QStringLiteral("hasLaunchedBefore")), std::optional<bool>(true));
}

// 100 ms after appeared(), the "Onboarding" window loses its close and minimise hints while every
// other flag stays. The window with another title keeps its flags untouched.
TEST_F(OnboardingWindowModel, ButtonsGoATenthOfASecondAfterAppearingAndTheRestStays)
{
    struct Row {
        const char *name;
        Qt::WindowFlags before;
        Qt::WindowFlags after;
    } rows[] = {
        // A plain window has every decoration by default.
        {"plain", Qt::Window,
         Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint},
        {"explicit hints and more", Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
             | Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint,
         Qt::Window | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        QWindow other; // another window of the application: left alone
        other.setTitle(QStringLiteral("Recent Dictations"));
        other.setFlags(row.before);
        QWindow onboarding;
        onboarding.setTitle(QStringLiteral("Onboarding"));
        onboarding.setFlags(row.before);
        auto window = open(D, D);
        // At 99 ms nothing has changed yet. The flags change exactly at 100 ms.
        advance(99);
        EXPECT_EQ(onboarding.flags(), row.before);
        advance(1);
        EXPECT_EQ(onboarding.flags(), row.after);
        EXPECT_EQ(other.flags(), row.before);
    }
}

} // namespace
