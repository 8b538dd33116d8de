// The onboarding window's model: where it starts, how it moves on, what it
// records, and what it does to its window.
#include "AppState.h"
#include "OnboardingFakes.h"
#include "OnboardingStepView.h"
#include "OnboardingWindow.h"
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

class OnboardingWindowModel : public ::testing::Test {
protected:
    testsupport::IsolatedHome home;
    FakeSystem system;
    AppState state{system.probe};

    std::unique_ptr<OnboardingWindow> open(PermissionStatus accessibility, PermissionStatus microphone)
    {
        state.setPermissionState({accessibility, microphone});
        auto window = std::make_unique<OnboardingWindow>(state, system.platform());
        window->appeared();
        return window;
    }
    void advance(int ms) { system.clock->advance(milliseconds(ms)); }
};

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
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << toString(row.accessibility).toStdString() << "/"
                                        << toString(row.microphone).toStdString());
        auto window = open(row.accessibility, row.microphone);
        EXPECT_EQ(window->currentStep(), row.step);
        EXPECT_EQ(window->showingCompletion(), row.completion);
        EXPECT_FALSE(window->animated()) << "the start is never animated";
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

TEST_F(OnboardingWindowModel, WalksThroughBothStepsToAllSet)
{
    auto window = open(D, D);
    QSignalSpy permissionWrites(&state, &AppState::permissionStateChanged);

    // Accessibility: the bus is off at the first check, then the user turns it on.
    OnboardingStepView *accessibility = window->step();
    accessibility->requestPermission();
    advance(0);
    EXPECT_EQ(accessibility->stepState(), StepState::denied);
    system.probe->trusted = true;
    advance(1500);
    EXPECT_EQ(accessibility->stepState(), StepState::granted);
    EXPECT_EQ(state.permissionState().accessibility, D) << "recorded only when the step reports it";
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
    system.microphone->answer(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return microphone->stepState() == StepState::denied; }));
    system.probe->microphone = int(platform::MicrophoneAuthorization::authorized);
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

TEST_F(OnboardingWindowModel, MicrophoneGrantedEarlierIsFoundByTheGrantButton)
{
    system.probe->microphone = int(platform::MicrophoneAuthorization::authorized);
    auto window = open(D, G);
    system.probe->trusted = true;
    window->step()->requestPermission();
    advance(500);
    ASSERT_EQ(window->currentStep(), 1);
    OnboardingStepView *microphone = window->step();
    EXPECT_EQ(microphone->stepState(), StepState::waiting);
    microphone->requestPermission();
    system.microphone->answer(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return microphone->stepState() == StepState::granted; }));
    advance(500);
    EXPECT_TRUE(window->showingCompletion());
}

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
    window->disappeared();
    window.reset();
    advance(500);
    EXPECT_EQ(state.permissionState().accessibility, G);
}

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

TEST_F(OnboardingWindowModel, GetStartedWithoutAWindowOnlyRecords)
{
    auto window = open(G, G);
    window->completeOnboarding();
    EXPECT_EQ(UserDefaults::boolValue(QStringLiteral("hasLaunchedBefore")), std::optional<bool>(true));
}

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
        advance(99);
        EXPECT_EQ(onboarding.flags(), row.before);
        advance(1);
        EXPECT_EQ(onboarding.flags(), row.after);
        EXPECT_EQ(other.flags(), row.before);
    }
}

} // namespace
