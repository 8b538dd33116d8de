// In the desktop session: the real Accessibility request turns the desktop's
// accessibility bus on, the real probe sees it, and a user is walked through
// both steps to "All Set!" with the real calls.
#include "AppState.h"
#include "LinuxPermissionProbe.h"
#include "OnboardingPlatform.h"
#include "OnboardingStepView.h"
#include "OnboardingWindow.h"
#include "TestSupport.h"
#include "XInjector.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

// Reads org.a11y.Status IsEnabled the way the desktop's own switch does.
bool accessibilityBusEnabled()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

// Turns the bus off for the test and always back on afterwards: the rest of
// the session's tests rely on it.
class RealAccessibilityBus : public ::testing::Test {
protected:
    testsupport::IsolatedHome home;
    std::shared_ptr<platform::LinuxPermissionProbe> probe = std::make_shared<platform::LinuxPermissionProbe>();

    void SetUp() override
    {
        if (!testsupport::inDesktopSession())
            GTEST_SKIP() << "needs the desktop session";
        ASSERT_TRUE(testsupport::setAccessibilityBus(false));
        ASSERT_FALSE(probe->isAccessibilityTrusted());
    }
    void TearDown() override
    {
        if (testsupport::inDesktopSession())
            testsupport::setAccessibilityBus(true);
    }
};

TEST_F(RealAccessibilityBus, GrantPermissionTurnsTheBusOnAndTheStepSeesIt)
{
    int grants = 0;
    auto step = OnboardingStepView::create(PermissionType::accessibility, [&] { ++grants; },
                                           OnboardingPlatform::system(probe));
    step->requestPermission();
    EXPECT_TRUE(accessibilityBusEnabled());
    EXPECT_TRUE(probe->isAccessibilityTrusted());
    ASSERT_TRUE(testsupport::waitUntil([&] { return step->stepState() == StepState::granted; }));
    QElapsedTimer sinceGranted;
    sinceGranted.start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return grants == 1; }));
    EXPECT_GE(sinceGranted.elapsed(), 450);
    testsupport::spin(std::chrono::milliseconds(700));
    EXPECT_EQ(grants, 1);
}

TEST_F(RealAccessibilityBus, WalksAUserThroughBothStepsToAllSet)
{
    AppState state(probe);
    state.refreshPermissions();
    ASSERT_EQ(state.permissionState().accessibility, PermissionStatus::denied);
    OnboardingWindow window(state, OnboardingPlatform::system(probe));
    window.appeared();
    ASSERT_EQ(window.currentStep(), 0);

    window.step()->requestPermission();
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.currentStep() == 1; }));
    EXPECT_EQ(state.permissionState().accessibility, PermissionStatus::granted);
    EXPECT_EQ(window.stepCounterText(), QStringLiteral("Step 2 of 2"));

    // The session's audio server was there at the refresh: the microphone
    // step takes the granted microphone by itself.
    ASSERT_TRUE(testsupport::waitUntil([&] { return window.showingCompletion(); }));
    EXPECT_EQ(state.permissionState().microphone, PermissionStatus::granted);
}

// Another program holds the right Super key (the bus is on): the real check
// says so, the step names it in its denied area, and once the key is let go
// the next check grants.
TEST(HeldHotkey, TheStepNamesItUntilItIsLetGo)
{
    if (!testsupport::inDesktopSession())
        GTEST_SKIP() << "needs the desktop session";
    auto probe = std::make_shared<platform::LinuxPermissionProbe>();
    auto rival = std::make_unique<testsupport::XInjector>();
    ASSERT_TRUE(rival->grabKey("Super_R"));
    const platform::AccessibilityAnswer held = probe->accessibility();
    EXPECT_FALSE(held.trusted);
    EXPECT_TRUE(held.hotkeyHeldElsewhere);

    OnboardingPlatform platform = OnboardingPlatform::system(probe);
    platform.requestAccessibility = [] {}; // the bus is on already
    int grants = 0;
    auto step = OnboardingStepView::create(PermissionType::accessibility, [&] { ++grants; }, platform);
    step->requestPermission();
    ASSERT_TRUE(testsupport::waitUntil([&] { return step->stepState() == StepState::denied; }));
    EXPECT_TRUE(step->hotkeyHeldElsewhere());

    rival.reset();
    ASSERT_TRUE(testsupport::waitUntil([&] { return grants == 1; }));
    EXPECT_FALSE(step->hotkeyHeldElsewhere());
    EXPECT_EQ(probe->accessibility().hotkeyHeldElsewhere, false);
}

} // namespace
