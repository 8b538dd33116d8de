#pragma once

#include "Injecting.h"

#include "Clipboard.h"

#include <chrono>
#include <memory>
#include <optional>

// The desktop's insertion engine: AT-SPI first; as the fallback the text on
// the clipboard (and the primary selection) and a synthetic paste chord.
class SystemInjector : public Injecting {
public:
    AXResult setText(const QString &text, std::optional<int32_t> targetPid, InsertionGate &gate) override;
    // Returns once the paste keys have gone out (or, when the user's
    // clipboard could not be saved, at once without pasting). The user's
    // contents come back afterwards by themselves, see kRestoreDelay.
    QCoro::Task<void> pasteText(QString text) override;

    // One saved representation of a clipboard item (MIME type and bytes), one
    // item, and the whole clipboard.
    using PreservedPasteboardEntry = platform::pasteboard::ClipboardEntry;
    using PreservedPasteboardItem = platform::pasteboard::ClipboardItem;
    using PasteboardSnapshot = platform::pasteboard::ClipboardSnapshot;
    // What a paste puts back: both selections it writes the text to.
    struct PasteboardState {
        PasteboardSnapshot clipboard;
        PasteboardSnapshot primary;
    };

    // How long the paste waits for the hotkey to come up: tests every 25 ms,
    // at most this many times, then waits 30 ms more in any case.
    static constexpr int kKeyReleaseTests = 24;
    // The snapshot gives a slow owner this long for each request; a selection
    // that cannot be read whole is not taken, and then nothing is pasted.
    static constexpr std::chrono::milliseconds kSnapshotRequestLimit{3000};
    // The old contents come back no sooner than this after the keys, once the
    // application that got the keys has read the text or has gone, and at the
    // latest after kRestoreLimit; a newer paste takes them over before that.
    static constexpr std::chrono::milliseconds kRestoreDelay{150};
    static constexpr std::chrono::milliseconds kRestoreLimit{60000};
    // How often the wait looks whether that application is still there.
    static constexpr std::chrono::milliseconds kTargetCheckInterval{250};

    // Main thread. Puts back at once the contents a paste still keeps for
    // the user (the program is about to quit). Nothing when none waits.
    static void restorePendingNow();

    // The selections a paste has read or taken over, each whole or absent.
    struct PartialState {
        std::optional<PasteboardSnapshot> clipboard;
        std::optional<PasteboardSnapshot> primary;
    };

private:
    struct PendingRestore;
    static std::shared_ptr<PendingRestore> &pendingRestore();
    static PartialState takeOverPendingRestore();
    // Main thread; started after the keys, nothing waits for it.
    static QCoro::Task<void> waitAndRestore(std::shared_ptr<PendingRestore> pending,
                                            std::chrono::steady_clock::time_point keysAt);

    // Blocking: runs on a worker thread. Reads the selections asked for.
    static PartialState snapshotPasteboard(bool clipboard, bool primary);
    // Main thread. Puts each selection back that this process still owns.
    static void restorePasteboard(const PasteboardState &state);
    // Blocking: runs on a worker thread.
    static void waitForRightCommandRelease();
    static void postCommandV();
};
