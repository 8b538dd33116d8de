// The permission step's machine with fake probes and a clock the test moves.
#include "OnboardingFakes.h"
#include "OnboardingStepView.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <vector>

using namespace onboardingtest;
using std::chrono::milliseconds;

namespace {

class StepMachine : public ::testing::Test {
protected:
    FakeSystem system;
    int grants = 0;

    std::shared_ptr<OnboardingStepView> makeStep(PermissionType type)
    {
        return OnboardingStepView::create(type, [this] { ++grants; }, system.platform());
    }
    void advance(int ms) { system.clock->advance(milliseconds(ms)); }
    // The microphone answer resumes the step through the event loop.
    void answerMicrophone(bool granted)
    {
        system.microphone->answer(granted);
        ASSERT_TRUE(testsupport::waitUntil([&] { return current->stepState() != StepState::polling; }));
    }
    std::shared_ptr<OnboardingStepView> current;
};

TEST_F(StepMachine, AccessibilityDeniedThenGrantedWhilePolling)
{
    current = makeStep(PermissionType::accessibility);
    EXPECT_EQ(current->stepState(), StepState::waiting);
    current->requestPermission();
    EXPECT_EQ(system.accessibilityRequests, 1);
    EXPECT_EQ(current->stepState(), StepState::polling);
    EXPECT_EQ(system.probe->checks, 0) << "the poll task starts on a later turn";

    advance(0);
    EXPECT_EQ(system.probe->checks, 1) << "first check at once";
    EXPECT_EQ(current->stepState(), StepState::denied);
    EXPECT_TRUE(current->isPolling());

    // Not trusted while already denied: nothing changes, polling goes on every 1.5 s.
    advance(1499);
    EXPECT_EQ(system.probe->checks, 1);
    advance(1);
    EXPECT_EQ(system.probe->checks, 2);
    EXPECT_EQ(current->stepState(), StepState::denied);
    for (int i = 0; i < 40; ++i) // no overall limit: a minute of polls later, still polling
        advance(1500);
    EXPECT_EQ(system.probe->checks, 42);
    EXPECT_TRUE(current->isPolling());

    system.probe->trusted = true;
    advance(1500);
    EXPECT_EQ(current->stepState(), StepState::granted);
    EXPECT_TRUE(current->showCheckmark());
    EXPECT_EQ(current->iconName(), QStringLiteral("checkmark.circle.fill"));
    EXPECT_FALSE(current->isPolling());
    EXPECT_EQ(grants, 0);
    advance(499);
    EXPECT_EQ(grants, 0);
    advance(1);
    EXPECT_EQ(grants, 1);

    const int checks = system.probe->checks;
    advance(60000);
    EXPECT_EQ(system.probe->checks, checks) << "the grant ends the poll for good";
    EXPECT_EQ(grants, 1);
    EXPECT_EQ(system.clock->pending(), 0u);
}

TEST_F(StepMachine, AccessibilityAlreadyTrustedIsGrantedAtTheFirstCheck)
{
    system.probe->trusted = true;
    current = makeStep(PermissionType::accessibility);
    // Starts in waiting whatever the permission: found only after the press.
    EXPECT_EQ(current->stepState(), StepState::waiting);
    advance(5000);
    EXPECT_EQ(system.probe->checks, 0);

    current->requestPermission();
    advance(0);
    EXPECT_EQ(current->stepState(), StepState::granted);
    EXPECT_EQ(system.probe->checks, 1);
    advance(500);
    EXPECT_EQ(grants, 1);
}

// What each poll pass makes of the status it reads, after a refused
// microphone request: the microphone has all three answers.
TEST_F(StepMachine, MicrophonePollAnswersWhileDenied)
{
    using MA = platform::MicrophoneAuthorization;
    struct Pass {
        int platformStatus;
        StepState after;
    };
    const std::vector<Pass> passes = {
        {int(MA::notDetermined), StepState::denied}, // unknown changes nothing
        {int(MA::denied), StepState::denied},
        {int(MA::restricted), StepState::denied},
        {42, StepState::denied}, // a value outside the four reads as unknown
        {int(MA::authorized), StepState::granted},
    };
    current = makeStep(PermissionType::microphone);
    current->requestPermission();
    EXPECT_EQ(current->stepState(), StepState::polling);
    EXPECT_EQ(system.microphone->requests, 1);
    answerMicrophone(false);
    EXPECT_EQ(current->stepState(), StepState::denied);
    EXPECT_TRUE(current->isPolling());

    for (size_t i = 0; i < passes.size(); ++i) {
        system.probe->microphone = passes[i].platformStatus;
        advance(i == 0 ? 0 : 1500);
        EXPECT_EQ(system.probe->checks, int(i + 1)) << "pass " << i;
        EXPECT_EQ(current->stepState(), passes[i].after) << "pass " << i;
    }
    advance(500);
    EXPECT_EQ(grants, 1);
    advance(10000);
    EXPECT_EQ(system.probe->checks, int(passes.size()));
}

TEST_F(StepMachine, PollWhilePollingKeepsPollingOnUnknownAndTurnsDeniedOnDenied)
{
    // A poll started while the step still shows the spinner (the microphone
    // request not answered yet).
    current = makeStep(PermissionType::microphone);
    current->requestPermission();
    system.probe->microphone = int(platform::MicrophoneAuthorization::notDetermined);
    current->startPolling();
    advance(0);
    EXPECT_EQ(current->stepState(), StepState::polling);
    system.probe->microphone = int(platform::MicrophoneAuthorization::denied);
    advance(1500);
    EXPECT_EQ(current->stepState(), StepState::denied);
    EXPECT_EQ(system.probe->checks, 2);
}

TEST_F(StepMachine, MicrophoneAnswerTrueGrantsWithoutPolling)
{
    current = makeStep(PermissionType::microphone);
    current->requestPermission();
    EXPECT_EQ(current->stepState(), StepState::polling);
    answerMicrophone(true);
    EXPECT_EQ(current->stepState(), StepState::granted);
    EXPECT_TRUE(current->showCheckmark());
    EXPECT_FALSE(current->isPolling());
    advance(499);
    EXPECT_EQ(grants, 0);
    advance(1);
    EXPECT_EQ(grants, 1);
    advance(10000);
    EXPECT_EQ(system.probe->checks, 0);
    EXPECT_EQ(grants, 1);
}

TEST_F(StepMachine, GrantButtonIsOfferedOnce)
{
    current = makeStep(PermissionType::accessibility);
    current->requestPermission();
    advance(0);
    current->requestPermission();
    EXPECT_EQ(system.accessibilityRequests, 1);

    auto mic = makeStep(PermissionType::microphone);
    mic->requestPermission();
    mic->requestPermission();
    EXPECT_EQ(system.microphone->requests, 1);
}

TEST_F(StepMachine, LeavingTheScreenStopsThePoll)
{
    current = makeStep(PermissionType::accessibility);
    current->requestPermission();
    advance(1500); // two checks
    ASSERT_EQ(system.probe->checks, 2);
    current->disappear();
    EXPECT_FALSE(current->isPolling());
    system.probe->trusted = true;
    advance(30000);
    EXPECT_EQ(system.probe->checks, 2);
    EXPECT_EQ(current->stepState(), StepState::denied);
    EXPECT_EQ(grants, 0);
}

TEST_F(StepMachine, PendingGrantIsDeliveredAfterTheStepLeftTheScreenAndWasDropped)
{
    system.probe->trusted = true;
    current = makeStep(PermissionType::accessibility);
    current->requestPermission();
    advance(0);
    ASSERT_EQ(current->stepState(), StepState::granted);
    advance(200);
    current->disappear();
    std::weak_ptr<OnboardingStepView> weak = current;
    current.reset(); // its owner let it go
    EXPECT_FALSE(weak.expired()) << "the pending grant holds the step";
    advance(299);
    EXPECT_EQ(grants, 0);
    advance(1);
    EXPECT_EQ(grants, 1);
    EXPECT_TRUE(weak.expired());
}

TEST_F(StepMachine, PendingMicrophoneRequestOutlivesTheScreen)
{
    // Allowed after the step left: the grant is still reported.
    current = makeStep(PermissionType::microphone);
    current->requestPermission();
    current->disappear();
    answerMicrophone(true);
    EXPECT_EQ(current->stepState(), StepState::granted);
    advance(500);
    EXPECT_EQ(grants, 1);

    // Refused after the step left: denied, but no poll is started for a step
    // nobody sees (it would never be stopped).
    current = makeStep(PermissionType::microphone);
    current->requestPermission();
    current->disappear();
    answerMicrophone(false);
    EXPECT_EQ(current->stepState(), StepState::denied);
    EXPECT_FALSE(current->isPolling());
    advance(10000);
    EXPECT_EQ(system.probe->checks, 0);
}

// Granted by its owner (AppState gained the microphone) while the request is
// still out: the late answer, yes or no, changes nothing.
TEST_F(StepMachine, AnAnswerAfterTheGrantChangesNothing)
{
    for (bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        grants = 0;
        current = makeStep(PermissionType::microphone);
        current->requestPermission();
        current->markGranted();
        system.microphone->answer(answer);
        testsupport::spin(std::chrono::milliseconds(50)); // the answer resumes through the event loop
        EXPECT_EQ(current->stepState(), StepState::granted);
        EXPECT_FALSE(current->isPolling());
        advance(10000);
        EXPECT_EQ(grants, 1);
    }
    EXPECT_EQ(system.probe->checks, 0);
}

// Accessibility refused because another program holds the right Super key:
// the step names that cause for as long as the readings say so.
TEST_F(StepMachine, NamesTheKeyHeldElsewhereWhileItIsTheCause)
{
    struct Pass {
        bool trusted, heldElsewhere;
        StepState after;
        bool named;
    };
    const std::vector<Pass> passes = {
        {false, true, StepState::denied, true},
        {false, true, StepState::denied, true},
        {false, false, StepState::denied, false}, // let go, but still refused (bus off)
        {false, true, StepState::denied, true}, // taken again
        {true, false, StepState::granted, false},
    };
    current = makeStep(PermissionType::accessibility);
    EXPECT_FALSE(current->hotkeyHeldElsewhere());
    EXPECT_EQ(current->hotkeyHeldElsewhereText(), QStringLiteral("Another program is using the right Super key."));
    current->requestPermission();
    QSignalSpy changes(current.get(), &OnboardingStepView::hotkeyHeldElsewhereChanged);
    for (size_t i = 0; i < passes.size(); ++i) {
        system.probe->trusted = passes[i].trusted;
        system.probe->hotkeyHeldElsewhere = passes[i].heldElsewhere;
        advance(i == 0 ? 0 : 1500);
        EXPECT_EQ(current->stepState(), passes[i].after) << "pass " << i;
        EXPECT_EQ(current->hotkeyHeldElsewhere(), passes[i].named) << "pass " << i;
    }
    EXPECT_EQ(changes.count(), 4) << "a change is signalled once, not at every reading";

    // A trusted answer never names a cause, whatever the probe adds.
    platform::AccessibilityAnswer both{true, true};
    struct BothProbe final : platform::PermissionProbe {
        platform::AccessibilityAnswer answer;
        bool isAccessibilityTrusted() override { return answer.trusted; }
        platform::AccessibilityAnswer accessibility() override { return answer; }
        int microphoneAuthorizationStatus() override { return 0; }
    } probe;
    probe.answer = both;
    EXPECT_EQ(OnboardingStepView::readPermission(probe, PermissionType::accessibility),
              (PermissionReading{PermissionStatus::granted, false}));
}

TEST_F(StepMachine, OpenSystemSettingsOpensTheTypesPageAndChangesNothing)
{
    for (PermissionType type : {PermissionType::accessibility, PermissionType::microphone}) {
        current = makeStep(type);
        current->openSystemSettings();
        EXPECT_EQ(current->stepState(), StepState::waiting);
        EXPECT_EQ(system.settingsOpened.back(), type);
    }
    EXPECT_EQ(system.settingsOpened.size(), 2u);
}

TEST_F(StepMachine, RestartStartsANewInstanceAndQuitsHalfASecondLater)
{
    current = makeStep(PermissionType::accessibility);
    current->restartApp();
    EXPECT_EQ(system.instancesStarted, 1);
    advance(499);
    EXPECT_EQ(system.quits, 0);
    advance(1);
    EXPECT_EQ(system.quits, 1);

    // The quit follows even when the launch failed (it reports nothing) and
    // the step has left the screen in the meantime.
    FakeSystem failing;
    auto platform = failing.platform();
    platform.startNewInstance = [] {}; // a launch that failed: nothing is reported
    auto step = OnboardingStepView::create(PermissionType::accessibility, [] {}, platform);
    step->restartApp();
    step->disappear();
    step.reset();
    failing.clock->advance(milliseconds(500));
    EXPECT_EQ(failing.quits, 1);
}

TEST(StepTexts, ByteForByte)
{
    FakeSystem system;
    struct Row {
        PermissionType type;
        const char *icon, *title, *description, *instruction;
        bool restart;
    } rows[] = {
        {PermissionType::accessibility, "hand.raised.fill", "Accessibility",
         "Pellora Zaveviv needs Accessibility access to type text at your cursor position in any app.",
         "After enabling in System Settings, click Restart below.", true},
        {PermissionType::microphone, "mic.fill", "Microphone",
         "Pellora Zaveviv needs microphone access to hear and transcribe your voice.",
         "Toggle the permission in System Settings, then return here.", false},
    };
    for (const Row &row : rows) {
        auto step = OnboardingStepView::create(row.type, [] {}, system.platform());
        EXPECT_EQ(step->iconName(), QString::fromUtf8(row.icon));
        EXPECT_EQ(step->title(), QString::fromUtf8(row.title));
        EXPECT_EQ(step->description(), QString::fromUtf8(row.description));
        EXPECT_EQ(step->instruction(), QString::fromUtf8(row.instruction));
        EXPECT_EQ(step->offersRestart(), row.restart);
        EXPECT_FALSE(step->showCheckmark());
        EXPECT_EQ(step->stepStateName(), QStringLiteral("waiting"));
    }
    EXPECT_EQ(OnboardingStepView::grantButtonText(), QStringLiteral("Grant Permission"));
    EXPECT_EQ(OnboardingStepView::waitingText(), QStringLiteral("Waiting for permission..."));
    EXPECT_EQ(OnboardingStepView::grantedText(), QStringLiteral("Permission granted"));
    EXPECT_EQ(OnboardingStepView::deniedText(), QStringLiteral("Permission not granted"));
    EXPECT_EQ(OnboardingStepView::openSettingsText(), QStringLiteral("Open System Settings"));
    EXPECT_EQ(OnboardingStepView::restartText(), QStringLiteral("Restart Pellora Zaveviv"));
}

// A probe whose checks wait until the test lets them go, and which records
// the thread each check ran on.
class HeldProbe final : public platform::PermissionProbe {
public:
    bool isAccessibilityTrusted() override { return accessibility().trusted; }
    platform::AccessibilityAnswer accessibility() override
    {
        std::unique_lock lock(m_mutex);
        m_threads.push_back(QThread::currentThread());
        // Asked on the main thread, waiting would hang the test: answer at once.
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            return {false, false};
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released > 0; });
        --m_released;
        --m_waiting;
        return {m_trusted, false};
    }
    int microphoneAuthorizationStatus() override { return 0; }

    // Lets one waiting check answer `trusted`.
    void release(bool trusted)
    {
        std::lock_guard lock(m_mutex);
        m_trusted = trusted;
        ++m_released;
        m_changed.notify_all();
    }
    int waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }
    std::vector<QThread *> threads()
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    int m_released = 0;
    bool m_trusted = false;
    std::vector<QThread *> m_threads;
};

// The real poll: each check runs on a worker while the main thread goes on,
// and its reading comes back to the main thread.
class OffMainThread : public ::testing::Test {
protected:
    std::shared_ptr<HeldProbe> probe = std::make_shared<HeldProbe>();
    int grants = 0;
    std::shared_ptr<OnboardingStepView> step =
        OnboardingStepView::create(PermissionType::accessibility, [this] { ++grants; }, platform());

    // The real platform, but the accessibility switch of the session is left alone.
    OnboardingPlatform platform()
    {
        OnboardingPlatform p = OnboardingPlatform::system(probe);
        p.requestAccessibility = [] {};
        return p;
    }
    std::vector<QThread *> changedOn;

    void SetUp() override
    {
        QObject::connect(step.get(), &OnboardingStepView::stepStateChanged, step.get(),
                         [this] { changedOn.push_back(QThread::currentThread()); }, Qt::DirectConnection);
    }
    void TearDown() override
    {
        // No check may be left waiting on a worker when the test ends.
        while (probe->waiting() > 0) {
            probe->release(false);
            testsupport::waitUntil([&] { return probe->waiting() == 0; }, std::chrono::seconds(2));
        }
    }
    // Whether the main thread's event loop turns while a check is out.
    bool mainThreadTurns()
    {
        bool fired = false;
        QTimer::singleShot(10, [&] { fired = true; });
        return testsupport::waitUntil([&] { return fired; }, std::chrono::seconds(5));
    }
};

TEST_F(OffMainThread, ChecksRunOnAWorkerAndTheirReadingsOnTheMainThread)
{
    step->requestPermission();
    ASSERT_TRUE(testsupport::waitUntil([&] { return probe->waiting() == 1; }));
    EXPECT_TRUE(mainThreadTurns()) << "the main thread waits for the check";
    EXPECT_EQ(step->stepState(), StepState::polling) << "nothing changes before the reading is back";

    probe->release(false);
    ASSERT_TRUE(testsupport::waitUntil([&] { return step->stepState() == StepState::denied; }));
    // 1.5 s later the next check, out again while the main thread goes on.
    ASSERT_TRUE(testsupport::waitUntil([&] { return probe->waiting() == 1; }));
    EXPECT_TRUE(mainThreadTurns());
    probe->release(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return grants == 1; }));

    for (QThread *thread : probe->threads())
        EXPECT_NE(thread, QThread::currentThread()) << "a check ran on the main thread";
    EXPECT_EQ(probe->threads().size(), 2u) << "one check per pass, the next only after the last answered";
    ASSERT_FALSE(changedOn.empty());
    for (QThread *thread : changedOn)
        EXPECT_EQ(thread, QThread::currentThread()) << "the reading was applied off the main thread";
}

TEST_F(OffMainThread, AReadingThatComesAfterTheStepLeftChangesNothing)
{
    step->startPolling();
    ASSERT_TRUE(testsupport::waitUntil([&] { return probe->waiting() == 1; }));
    step->disappear();
    probe->release(true);
    testsupport::spin(std::chrono::milliseconds(2000));
    EXPECT_EQ(step->stepState(), StepState::waiting);
    EXPECT_EQ(grants, 0);
    EXPECT_FALSE(step->isPolling());
    EXPECT_EQ(probe->threads().size(), 1u) << "no check after the step left";

    // Nor does a reading whose step is gone by then.
    auto other = OnboardingStepView::create(PermissionType::accessibility, [this] { ++grants; }, platform());
    other->startPolling();
    ASSERT_TRUE(testsupport::waitUntil([&] { return probe->waiting() == 1; }));
    other.reset();
    probe->release(true);
    testsupport::spin(std::chrono::milliseconds(700));
    EXPECT_EQ(grants, 0);
}

} // namespace
