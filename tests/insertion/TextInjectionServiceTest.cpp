// The insertion service's own logic with a scripted injector: the race
// against the time limit, the cut to 2000 characters, the paste fallback and
// the status texts. The real accessibility and clipboard paths are in
// InsertionSessionTest.cpp.
#include "AppState.h"
#include "SystemInjector.h"
#include "TestSupport.h"
#include "TextInjectionService.h"
#include "TextLimits.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <time.h>

using namespace std::chrono_literals;

namespace {

// Answers setText with `result` after `delay`; with `writes` it asks the gate
// for the write as a real injector does, `writeAfter` into the call.
class ScriptedInjector : public Injecting {
public:
    AXResult result = AXResult::success;
    std::chrono::milliseconds delay{0};
    bool writes = true;
    std::chrono::milliseconds writeAfter{0};

    std::mutex mutex;
    std::vector<QString> setTexts;
    std::vector<std::optional<int32_t>> pids;
    std::vector<QString> pastes;
    std::atomic<bool> callReturned{false};
    std::atomic<bool> writeAllowed{false};

    AXResult setText(const QString &text, std::optional<int32_t> pid, InsertionGate &gate) override
    {
        {
            std::lock_guard lock(mutex);
            setTexts.push_back(text);
            pids.push_back(pid);
        }
        AXResult answer = result;
        if (writes) {
            std::this_thread::sleep_for(writeAfter);
            writeAllowed = gate.beginWrite();
            if (!writeAllowed)
                answer = AXResult::failure;
            std::this_thread::sleep_for(delay - writeAfter);
        } else {
            std::this_thread::sleep_for(delay);
        }
        callReturned = true;
        return answer;
    }

    QCoro::Task<void> pasteText(QString text) override
    {
        std::lock_guard lock(mutex);
        pastes.push_back(text);
        co_return;
    }
};

class TextInjectionServiceTest : public ::testing::Test {
protected:
    testsupport::IsolatedHome home;
    AppState state;
    std::shared_ptr<ScriptedInjector> injector = std::make_shared<ScriptedInjector>();

    // Runs one inject to its end; returns how long it took.
    std::chrono::milliseconds inject(const QString &text)
    {
        TextInjectionService service(&state, injector);
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(service.inject(text));
        return std::chrono::milliseconds(timer.elapsed());
    }
};

TEST_F(TextInjectionServiceTest, ResultDecidesStatusAndPaste)
{
    struct Row {
        AXResult result;
        const char *status;
        bool pasted;
        const char *logLine;
    };
    const Row rows[] = {
        {AXResult::success, "Text inserted", false, "[TextInjectionService] AX result: success\n"},
        {AXResult::failure, "Text pasted", true, "[TextInjectionService] AX result: failure\n"},
        {AXResult::noFocusedElement, "No text field focused", false, "[TextInjectionService] AX result: noFocusedElement\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.status);
        injector = std::make_shared<ScriptedInjector>();
        injector->result = row.result;
        state.setTargetAppPID(4242);
        state.setLastInjectionStatus(std::nullopt);
        testsupport::StdoutCapture out;
        inject(QStringLiteral("hello there"));

        EXPECT_EQ(state.lastInjectionStatus(), std::optional<QString>(QString::fromUtf8(row.status)));
        ASSERT_EQ(injector->setTexts.size(), 1u);
        EXPECT_EQ(injector->setTexts[0], QStringLiteral("hello there"));
        EXPECT_EQ(injector->pids[0], std::optional<int32_t>(4242));
        EXPECT_EQ(injector->pastes, row.pasted ? std::vector<QString>{QStringLiteral("hello there")} : std::vector<QString>{});
        EXPECT_EQ(out.text(), QString::fromUtf8(row.logLine));
    }
}

TEST_F(TextInjectionServiceTest, AbsentPidIsPassedOn)
{
    injector->result = AXResult::noFocusedElement;
    state.setTargetAppPID(std::nullopt);
    inject(QStringLiteral("x"));
    ASSERT_EQ(injector->pids.size(), 1u);
    EXPECT_EQ(injector->pids[0], std::nullopt);
}

// One character is one extended grapheme cluster: a skin-toned thumb is two
// code points and four UTF-16 units, a family is seven code points.
TEST_F(TextInjectionServiceTest, CutsTo2000UserPerceivedCharacters)
{
    const QString thumb = QStringLiteral("\U0001F44D\U0001F3FD");
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
    struct Row {
        const char *name;
        QString text;
        QString expected;
    };
    const Row rows[] = {
        {"2001 toned thumbs", thumb.repeated(2001), thumb.repeated(2000)},
        {"2001 families", family.repeated(2001), family.repeated(2000)},
        {"exactly 2000 stays whole", QStringLiteral("a").repeated(1999) + family, QStringLiteral("a").repeated(1999) + family},
        {"empty text goes through", QString(), QString()},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        injector = std::make_shared<ScriptedInjector>();
        injector->result = AXResult::failure; // so the paste's text is seen too
        state.setTargetAppPID(1);
        inject(row.text);
        ASSERT_EQ(injector->setTexts.size(), 1u);
        EXPECT_EQ(injector->setTexts[0], row.expected);
        EXPECT_EQ(graphemeCount(injector->setTexts[0]), graphemeCount(row.expected));
        EXPECT_EQ(injector->pastes, std::vector<QString>{row.expected});
    }
}

// The call outlives the time limit without having started its edit: failure
// and paste at 2 s, and the late call may no longer edit the target.
TEST_F(TextInjectionServiceTest, SlowCallLosesTheRaceAndCanNoLongerWrite)
{
    injector->result = AXResult::success;
    injector->writeAfter = 3000ms;
    injector->delay = 3000ms;
    state.setTargetAppPID(7);
    testsupport::StdoutCapture out;
    const auto took = inject(QStringLiteral("late"));

    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2900ms);
    EXPECT_EQ(state.lastInjectionStatus(), std::optional<QString>(QStringLiteral("Text pasted")));
    EXPECT_EQ(injector->pastes, std::vector<QString>{QStringLiteral("late")});
    EXPECT_EQ(out.text(), QStringLiteral("[TextInjectionService] AX result: failure\n"));

    ASSERT_TRUE(testsupport::waitUntil([&] { return injector->callReturned.load(); }));
    EXPECT_FALSE(injector->writeAllowed);
}

// A call that never asks for the write (it cannot edit anything late) also
// loses at 2 s; its late answer is ignored.
TEST_F(TextInjectionServiceTest, LateAnswerOfCallWithoutWriteIsIgnored)
{
    injector->result = AXResult::success;
    injector->writes = false;
    injector->delay = 2600ms;
    state.setTargetAppPID(7);
    inject(QStringLiteral("t"));
    EXPECT_EQ(state.lastInjectionStatus(), std::optional<QString>(QStringLiteral("Text pasted")));
    ASSERT_TRUE(testsupport::waitUntil([&] { return injector->callReturned.load(); }));
    testsupport::spin(50ms);
    EXPECT_EQ(state.lastInjectionStatus(), std::optional<QString>(QStringLiteral("Text pasted")));
}

// The edit had begun when the time ran out: pasting as well could double the
// text, so the edit's own answer decides.
TEST_F(TextInjectionServiceTest, EditUnderWayAtTheLimitIsAwaited)
{
    struct Row {
        AXResult answer;
        const char *status;
        bool pasted;
    };
    const Row rows[] = {
        {AXResult::success, "Text inserted", false},
        {AXResult::failure, "Text pasted", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.status);
        injector = std::make_shared<ScriptedInjector>();
        injector->result = row.answer;
        injector->writeAfter = 100ms;
        injector->delay = 2500ms;
        state.setTargetAppPID(7);
        const auto took = inject(QStringLiteral("t"));
        EXPECT_GE(took, 2400ms);
        EXPECT_TRUE(injector->writeAllowed);
        EXPECT_EQ(state.lastInjectionStatus(), std::optional<QString>(QString::fromUtf8(row.status)));
        EXPECT_EQ(injector->pastes.size(), row.pasted ? 1u : 0u);
    }
}

// The 2 s limit is measured on a precise timer. A coarse one lines its end up
// with whole seconds of the monotonic clock and so ends up to 5 % early when
// the wait starts just past one; these starts are such cases.
TEST_F(TextInjectionServiceTest, TimeLimitIsNeverCutShort)
{
    injector->result = AXResult::success;
    injector->writes = false;
    injector->delay = 2400ms;
    state.setTargetAppPID(7);
    for (const int phaseMs : {40, 80}) {
        SCOPED_TRACE(phaseMs);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long ms = now.tv_nsec / 1000000;
        std::this_thread::sleep_for(std::chrono::milliseconds((phaseMs - ms + 1000) % 1000));
        const auto took = inject(QStringLiteral("t"));
        EXPECT_GE(took, 2000ms);
        // Ended by the limit, not by the answer at 2.4 s (which would also
        // have made it "Text inserted"); how soon after 2 s is up to the machine.
        EXPECT_LT(took, injector->delay);
        EXPECT_EQ(state.lastInjectionStatus(), std::optional<QString>(QStringLiteral("Text pasted")));
        ASSERT_TRUE(testsupport::waitUntil([&] { return injector->callReturned.load(); }));
        injector->callReturned = false;
    }
}

TEST_F(TextInjectionServiceTest, FinishesWhenTheServiceIsDroppedMeanwhile)
{
    injector->result = AXResult::failure;
    injector->delay = 200ms;
    state.setTargetAppPID(7);
    auto service = std::make_unique<TextInjectionService>(&state, injector);
    QCoro::Task<void> running = service->inject(QStringLiteral("t"));
    service.reset();
    QCoro::waitFor(std::move(running));
    EXPECT_EQ(state.lastInjectionStatus(), std::optional<QString>(QStringLiteral("Text pasted")));
    EXPECT_EQ(injector->pastes, std::vector<QString>{QStringLiteral("t")});
}

// Without any accessibility bus (no session bus at all) the query must fail
// with its code, not take the process down inside libdbus.
TEST(SystemInjectorWithoutBus, FocusQueryFailsWithBusUnavailable)
{
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    qunsetenv("AT_SPI_BUS_ADDRESS");
    qunsetenv("DISPLAY"); // libatspi also finds the bus through the X root window
    SystemInjector injector;
    InsertionGate gate;
    testsupport::StdoutCapture out;
    EXPECT_EQ(injector.setText(QStringLiteral("x"), 77, gate), AXResult::failure);
    EXPECT_EQ(out.text(), QStringLiteral("[SystemInjector] Targeting PID 77\n"
                                         "[SystemInjector] No focused element in app PID 77 (AX error: 1) \u2014 falling back to clipboard\n"));
}

} // namespace
