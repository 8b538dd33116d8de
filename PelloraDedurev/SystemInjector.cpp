#include "SystemInjector.h"

#include "AccessibleText.h"
#include "KeyState.h"
#include "Log.h"
#include "SyntheticKeys.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QTimer>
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
// the edit, 7 tree too large to search.
AXResult SystemInjector::setText(const QString &text, std::optional<int32_t> targetPid, InsertionGate &gate)
{
    namespace a11y = platform::accessibility;
    if (!targetPid) {
        logLine(QStringLiteral("[SystemInjector] No targetPID available"));
        return AXResult::noFocusedElement;
    }
    const int32_t pid = *targetPid;
    logLine(QStringLiteral("[SystemInjector] Targeting PID %1").arg(pid));

    a11y::FocusQuery focus = a11y::focusedElement(pid);
    if (focus.error != a11y::kOk || !focus.element) {
        logLine(QStringLiteral("[SystemInjector] No focused element in app PID %1 (AX error: %2) \u2014 falling back to clipboard")
                    .arg(pid)
                    .arg(focus.error));
        return AXResult::failure;
    }

    const QString role = focus.element->roleName();
    logLine(QStringLiteral("[SystemInjector] Focused element role: %1").arg(role.isEmpty() ? QStringLiteral("unknown") : role));

    const int err = focus.element->replaceSelection(text, [&gate] { return gate.beginWrite(); });
    logLine(QStringLiteral("[SystemInjector] Set text result: %1").arg(err));
    return err == a11y::kOk ? AXResult::success : AXResult::failure;
}

QCoro::Task<void> SystemInjector::pasteText(QString text)
{
    // The clipboard steps run here, on the main thread that owns the
    // clipboard; it goes on serving the pasted text to the target while the
    // key wait and the synthetic keys run on a worker thread.
    const PasteboardSnapshot snapshot = snapshotPasteboard();
    platform::pasteboard::putPlainText(text);

    co_await QtConcurrent::run([] {
        waitForRightCommandRelease();
        postCommandV();
    });

    // The target asks for the clipboard's contents after it has read the
    // keys; this is the time it gets to do so.
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(150ms);
    co_await pause;

    restorePasteboard(snapshot);
}

SystemInjector::PasteboardSnapshot SystemInjector::snapshotPasteboard()
{
    return platform::pasteboard::snapshotClipboard();
}

void SystemInjector::restorePasteboard(const PasteboardSnapshot &snapshot)
{
    platform::pasteboard::restoreClipboard(snapshot);
}

// While the grabbed hotkey is held the X server sends the keyboard to us, not
// to the target, so the paste waits for its release (up to 24 x 25 ms).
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

// Control and V through XTest. A modifier that the user still holds joins
// these events on X11 (the server combines the real and synthetic state).
void SystemInjector::postCommandV()
{
    platform::postPasteChord();
}
