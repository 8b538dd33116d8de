#include "SystemInjector.h"

#include "AccessibleText.h"
#include "KeyState.h"
#include "Log.h"
#include "PreciseWait.h"
#include "SyntheticKeys.h"
#include "FrontApplication.h"
#include "XClients.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <QStringList>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <signal.h>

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

using Clock = std::chrono::steady_clock;
namespace pb = platform::pasteboard;

// The user's contents while a paste's text waits on the selections for the
// application that got the keys. One at a time, as the selections are the
// process's; main thread only.
struct SystemInjector::PendingRestore {
    PasteboardState saved;
    std::optional<int32_t> target; // the process in front when the keys went out
    // The windows that asked for the text, and when this process heard of it.
    std::vector<std::pair<unsigned long, Clock::time_point>> requestors;
    bool over = false;                     // restored, or taken over by a newer paste
    PreciseWait *waiting = nullptr;

    void wake()
    {
        if (waiting)
            waiting->wake();
    }
};

std::shared_ptr<SystemInjector::PendingRestore> &SystemInjector::pendingRestore()
{
    static std::shared_ptr<PendingRestore> pending;
    return pending;
}

// Ends the pending wait without restoring; its saved contents, for each
// selection this process still owns, are handed to the caller.
SystemInjector::PartialState SystemInjector::takeOverPendingRestore()
{
    PartialState taken;
    std::shared_ptr<PendingRestore> pending = std::exchange(pendingRestore(), nullptr);
    if (!pending || pending->over)
        return taken;
    pending->over = true;
    pending->wake();
    if (pb::ownsSelection(pb::Selection::clipboard))
        taken.clipboard = pending->saved.clipboard;
    if (pb::ownsSelection(pb::Selection::primary))
        taken.primary = pending->saved.primary;
    return taken;
}

namespace {

// Whether the process has ended or left the display (its windows gone with
// its connection). Blocking: a worker thread.
bool processGone(int32_t pid)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    return platform::processHasClient(pid) == std::optional<bool>(false);
}

} // namespace

QCoro::Task<void> SystemInjector::pasteText(QString text)
{
    // A text of an earlier paste may still wait for its reader: the user's
    // contents it keeps are this paste's to give back. A selection someone
    // else has taken since then is read afresh.
    PartialState saved = takeOverPendingRestore();
    const bool readClipboard = !saved.clipboard, readPrimary = !saved.primary;
    if (readClipboard || readPrimary) {
        // Read on pool threads over connections of their own: a slow owner
        // holds up this paste, and this thread goes on serving the events
        // (and any selection this process owns) meanwhile.
        QFuture<PartialState> reading = QtConcurrent::run([readClipboard, readPrimary] {
            return snapshotPasteboard(readClipboard, readPrimary);
        });
        const PartialState fresh = co_await reading;
        if (readClipboard)
            saved.clipboard = fresh.clipboard;
        if (readPrimary)
            saved.primary = fresh.primary;
    }
    if (!saved.clipboard || !saved.primary) {
        // Taking a selection not read whole would lose the user's contents;
        // without it the keys would paste the old contents instead of the text.
        QStringList unread;
        if (!saved.clipboard)
            unread << QStringLiteral("CLIPBOARD");
        if (!saved.primary)
            unread << QStringLiteral("PRIMARY");
        logLine(QStringLiteral("[SystemInjector] Not pasted \u2014 the owner of %1 did not hand over its contents in time; "
                               "the text is in the history")
                    .arg(unread.join(QStringLiteral(" and "))));
        // What an earlier paste kept for the user goes back now.
        if (!readClipboard)
            pb::restoreSelection(pb::Selection::clipboard, *saved.clipboard);
        if (!readPrimary)
            pb::restoreSelection(pb::Selection::primary, *saved.primary);
        co_return;
    }

    auto pending = std::make_shared<PendingRestore>();
    pending->saved = {std::move(*saved.clipboard), std::move(*saved.primary)};
    pendingRestore() = pending;
    pb::putPlainText(text, [weak = std::weak_ptr<PendingRestore>(pending)](unsigned long requestor) {
        if (const std::shared_ptr<PendingRestore> p = weak.lock()) {
            p->requestors.emplace_back(requestor, Clock::now());
            p->wake();
        }
    });

    struct KeysSent {
        Clock::time_point at; // just before they went out
        std::optional<int32_t> target;
    };
    QFuture<KeysSent> keys = QtConcurrent::run([] {
        waitForRightCommandRelease();
        // The keys go to the application in front now, whichever was in front
        // at the hotkey: it is the one that reads the text.
        const std::optional<int32_t> target = platform::queryFrontApplication().pid;
        const KeysSent sent{Clock::now(), target};
        postCommandV();
        return sent;
    });
    const KeysSent sent = co_await keys;
    pending->target = sent.target;
    // Reads before the keys (a clipboard manager's, say) are nobody's paste;
    // a quick target may have read already by the time this runs again.
    std::erase_if(pending->requestors, [&](const auto &read) { return read.second < sent.at; });

    waitAndRestore(pending, sent.at); // goes on by itself: nothing waits for it
    co_return;
}

// The text stays while the application that got the keys has not read it,
// which a busy or stopped application does late: the old contents found there
// instead would be pasted. Reads by anyone else (a clipboard manager copies
// each new clipboard at once) do not count. Without a known application
// (nothing was in front) the first read counts.
QCoro::Task<void> SystemInjector::waitAndRestore(std::shared_ptr<PendingRestore> pending, Clock::time_point keysAt)
{
    QCoro::Task<void> least = PreciseWait::sleep(kRestoreDelay);
    co_await least;
    const std::optional<int32_t> target = pending->target;
    for (;;) {
        if (pending->over)
            co_return;
        if (!pb::ownsSelection(pb::Selection::clipboard) && !pb::ownsSelection(pb::Selection::primary))
            break; // others' contents now: nothing of the text is left to take back
        const auto requestors = std::exchange(pending->requestors, {});
        if (!requestors.empty() && !target)
            break;
        if (target) {
            QFuture<bool> looking = QtConcurrent::run([requestors, pid = *target] {
                for (const auto &[window, when] : requestors)
                    if (platform::processOfWindowClient(window) == std::optional<int32_t>(pid))
                        return true;
                return processGone(pid);
            });
            const bool done = co_await looking;
            if (done || pending->over)
                break;
        }
        const auto left = kRestoreLimit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - keysAt);
        if (left.count() <= 0)
            break;
        PreciseWait next(std::min(left, kTargetCheckInterval));
        pending->waiting = &next;
        QCoro::Task<bool> waiting = next.finished();
        co_await waiting;
        pending->waiting = nullptr;
    }
    if (pending->over)
        co_return;
    pending->over = true;
    if (pendingRestore() == pending)
        pendingRestore().reset();
    restorePasteboard(pending->saved);
}

void SystemInjector::restorePendingNow()
{
    std::shared_ptr<PendingRestore> pending = std::exchange(pendingRestore(), nullptr);
    if (!pending || pending->over)
        return;
    pending->over = true;
    pending->wake();
    restorePasteboard(pending->saved);
}

SystemInjector::PartialState SystemInjector::snapshotPasteboard(bool clipboard, bool primary)
{
    // Both selections at once.
    QFuture<std::optional<PasteboardSnapshot>> primaryRead;
    if (primary)
        primaryRead = QtConcurrent::run([] { return pb::readSelection(pb::Selection::primary, kSnapshotRequestLimit); });
    PartialState state;
    if (clipboard)
        state.clipboard = pb::readSelection(pb::Selection::clipboard, kSnapshotRequestLimit);
    if (primary)
        state.primary = primaryRead.result();
    return state;
}

void SystemInjector::restorePasteboard(const PasteboardState &state)
{
    if (pb::ownsSelection(pb::Selection::clipboard))
        pb::restoreSelection(pb::Selection::clipboard, state.clipboard);
    if (pb::ownsSelection(pb::Selection::primary))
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
