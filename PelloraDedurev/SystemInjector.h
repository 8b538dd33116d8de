#pragma once

#include "Injecting.h"

#include "Clipboard.h"

// The desktop's insertion engine: AT-SPI first, the clipboard and a
// synthetic Ctrl+V as the fallback.
class SystemInjector : public Injecting {
public:
    AXResult setText(const QString &text, std::optional<int32_t> targetPid, InsertionGate &gate) override;
    QCoro::Task<void> pasteText(QString text) override;

    // One saved representation of a clipboard item (MIME type and bytes), one
    // item, and the whole clipboard.
    using PreservedPasteboardEntry = platform::pasteboard::ClipboardEntry;
    using PreservedPasteboardItem = platform::pasteboard::ClipboardItem;
    using PasteboardSnapshot = platform::pasteboard::ClipboardSnapshot;

    // How long the paste waits for the hotkey to come up: tests every 25 ms,
    // at most this many times, then waits 30 ms more in any case.
    static constexpr int kKeyReleaseTests = 24;

private:
    static PasteboardSnapshot snapshotPasteboard();
    static void restorePasteboard(const PasteboardSnapshot &snapshot);
    // Blocking: runs on a worker thread.
    static void waitForRightCommandRelease();
    static void postCommandV();
};
