#include "SystemInjector.h"

#include "AccessibleText.h"
#include "KeyState.h"
#include "Log.h"
#include "PreciseWait.h"
#include "SyntheticKeys.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

QString toString(AXResult result)
{
    switch (result) {
    case AXResult::success: return QStringLiteral("success");
    case AXResult::failure: return QStringLiteral("failure");
    case AXResult::noFocusedElement: return QStringLiteral("noFocusedElement");
    }
    return {};
}

// The error codes in these lines are those of platform::accessibility
// (AccessibleText.h): 0 done (or no focused element), 1 no AT-SPI, 2 no such
// application, 3 no answer, 4 not editable, 5 edit refused, 6 given up before
// the edit, 7 tree too large to search, 8 edit sent but not answered in time,
// 9 edit answered but the field's text took none of it.
//
// Every wait for the target ends by the gate's deadline. An edit that was
// sent but not answered by then counts as done: the target applies it when it
// gets round to it, and a paste on top would give the text twice.
AXResult SystemInjector::setText(const QString &text, std::optional<int32_t> targetPid, InsertionGate &gate)
{
    namespace a11y = platform::accessibility;
    if (!targetPid) {
        logLine(QStringLiteral("[SystemInjector] No targetPID available"));
        return AXResult::noFocusedElement;
    }
    const int32_t pid = *targetPid;
    logLine(QStringLiteral("[SystemInjector] Targeting PID %1").arg(pid));

    const a11y::Deadline deadline = gate.deadline();
    a11y::FocusQuery focus = a11y::focusedElement(pid, deadline);
    if (focus.error != a11y::kOk || !focus.element) {
        logLine(QStringLiteral("[SystemInjector] No focused element in app PID %1 (AX error: %2) \u2014 falling back to clipboard")
                    .arg(pid)
                    .arg(focus.error));
        return AXResult::failure;
    }

    const QString role = focus.element->roleName(deadline);
    logLine(QStringLiteral("[SystemInjector] Focused element role: %1").arg(role.isEmpty() ? QStringLiteral("unknown") : role));

    const int err = focus.element->replaceSelection(text, [&gate] { return gate.beginWrite(); }, deadline);
    logLine(QStringLiteral("[SystemInjector] Set text result: %1").arg(err));
    if (err == a11y::kUnchanged)
        logLine(QStringLiteral("[SystemInjector] The field's character count did not grow \u2014 falling back to clipboard"));
    return err == a11y::kOk || err == a11y::kUnanswered ? AXResult::success : AXResult::failure;
}

QCoro::Task<void> SystemInjector::pasteText(QString text)
{
    using Clock = std::chrono::steady_clock;
    namespace pb = platform::pasteboard;

    // Read on pool threads over connections of their own: an owner that does
    // not answer costs at most the snapshot's time, and this thread goes on
    // serving the events (and any selection this process owns) meanwhile.
    QFuture<PasteboardState> reading = QtConcurrent::run([] { return snapshotPasteboard(); });
    const PasteboardState snapshot = co_await reading;

    // When another application last read the text; the wait below ends early
    // on a read that follows the keys.
    struct Fetches {
        std::optional<Clock::time_point> last;
        PreciseWait *waiting = nullptr;
    };
    auto fetches = std::make_shared<Fetches>();
    pb::putPlainText(text, [fetches] {
        fetches->last = Clock::now();
        if (fetches->waiting)
            fetches->waiting->wake();
    });

    QFuture<Clock::time_point> keys = QtConcurrent::run([] {
        waitForRightCommandRelease();
        const Clock::time_point posted = Clock::now();
        postCommandV();
        return posted;
    });
    const Clock::time_point posted = co_await keys;
    auto fetchedSinceKeys = [&] { return fetches->last && *fetches->last >= posted; };

    // The target asks for the text only when it gets round to the keys, and
    // must not find the old contents back: restore once it has read the text
    // (at least kRestoreDelay after the keys), or at kRestoreLimit if it never
    // asks.
    QCoro::Task<void> least = PreciseWait::sleep(kRestoreDelay);
    co_await least;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted);
    if (!fetchedSinceKeys() && elapsed < kRestoreLimit) {
        PreciseWait untilFetched(kRestoreLimit - elapsed);
        fetches->waiting = &untilFetched;
        QCoro::Task<bool> waiting = untilFetched.finished();
        co_await waiting;
        fetches->waiting = nullptr;
    }

    restorePasteboard(snapshot);
}

SystemInjector::PasteboardState SystemInjector::snapshotPasteboard()
{
    namespace pb = platform::pasteboard;
    // Both selections at once, one shared deadline.
    const auto deadline = std::chrono::steady_clock::now() + kSnapshotLimit;
    QFuture<PasteboardSnapshot> primary = QtConcurrent::run([deadline] {
        return pb::readSelection(pb::Selection::primary, deadline);
    });
    PasteboardState state;
    state.clipboard = pb::readSelection(pb::Selection::clipboard, deadline);
    state.primary = primary.result();
    return state;
}

void SystemInjector::restorePasteboard(const PasteboardState &state)
{
    namespace pb = platform::pasteboard;
    pb::restoreSelection(pb::Selection::clipboard, state.clipboard);
    pb::restoreSelection(pb::Selection::primary, state.primary);
}

// While the grabbed hotkey is held the X server sends the keyboard to us, not
// to the target; the paste waits for its release (up to 24 x 25 ms), and the
// chord itself ends the grab should the key still be down.
void SystemInjector::waitForRightCommandRelease()
{
    for (int test = 0; test < kKeyReleaseTests; ++test) {
        const auto down = platform::isRightSuperDown();
        if (!down.ok() || !down.value())
            break;
        std::this_thread::sleep_for(25ms);
    }
    std::this_thread::sleep_for(30ms);
}

// Shift+Insert through XTest, the paste of text fields and terminals alike,
// with the keys the user still holds lifted around it (SyntheticKeys.h).
void SystemInjector::postCommandV()
{
    platform::postPasteChord();
}
