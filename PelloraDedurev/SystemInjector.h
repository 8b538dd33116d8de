#pragma once

#include "Injecting.h"

#include "Clipboard.h"

#include <chrono>

// The desktop's insertion engine: AT-SPI first; as the fallback the text on
// the clipboard (and the primary selection) and a synthetic paste chord.
class SystemInjector : public Injecting {
public:
    AXResult setText(const QString &text, std::optional<int32_t> targetPid, InsertionGate &gate) override;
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
    // The snapshot of the selections ends by this time; a type not read by
    // then is left out.
    static constexpr std::chrono::milliseconds kSnapshotLimit{300};
    // The old contents come back no sooner than this after the keys, and once
    // the target has read the text, or at the latest after kRestoreLimit.
    static constexpr std::chrono::milliseconds kRestoreDelay{150};
    static constexpr std::chrono::milliseconds kRestoreLimit{3000};

private:
    // Blocking: runs on a worker thread.
    static PasteboardState snapshotPasteboard();
    static void restorePasteboard(const PasteboardState &state);
    // Blocking: runs on a worker thread.
    static void waitForRightCommandRelease();
    static void postCommandV();
};
