#pragma once

#include "EventTap.h"

#include <QThread>

#include <cstdint>
#include <functional>
#include <memory>

class AppState;

namespace platform {
class KeyboardShortcuts;
}

// Turns press-and-hold of the dictation hotkey (the right Super key, or the
// user's "customDictationHotkey") into idle -> recording -> processing.
//
// Key-down while idle remembers the front application's pid and arms a 0.2 s
// debounce that sets recording; key-up while recording sets processing; a
// key-up before the debounce fired cancels it.
//
// Must be owned by a std::shared_ptr (std::make_shared): blocks and handlers
// hold it weakly, and start() keeps one extra strong reference until stop(),
// so the service outlives its owner's reference while the tap is installed.
class HotkeyService : public std::enable_shared_from_this<HotkeyService> {
public:
    // The label of the tap's thread.
    static constexpr const char *tapQueueLabel = "com.pellora.dedurev.hotkey";
    static constexpr int debounceMilliseconds = 200;

    // `shortcuts` null: the process-wide facility. `displayName` null: $DISPLAY.
    explicit HotkeyService(AppState &appState, platform::KeyboardShortcuts *shortcuts = nullptr,
                           const char *displayName = nullptr);
    ~HotkeyService();

    // Called after the debounce has set recording / after key-up has set processing.
    std::function<void()> onRecordingStarted;
    std::function<void()> onProcessingStarted;

    // Main thread. Checks trust, installs the tap, registers the shortcut handlers.
    void start();
    // Main thread. Removes the tap, cancels the debounce, removes the shortcut handlers.
    void stop();

    // Body of the tap callback; runs on the tap's thread. Returns the event's
    // verdict: the right Super key is consumed.
    platform::TapVerdict handleTapEvent(platform::TapEventType type, const platform::TapEvent &event);

    // Main thread.
    void handleRightCommandDown();
    void handleRightCommandUp();
    // Any thread: marks Accessibility denied on the main thread.
    void reportAccessibilityLost();

private:
    // A cancellable single shot on the main thread.
    class WorkItem;

    // Body of the debounce; the service may be gone by then.
    static void startRecordingAfterDebounce(const std::weak_ptr<HotkeyService> &service);
    static platform::TapVerdict tapCallback(platform::TapEventType type, const platform::TapEvent &event,
                                            void *userData);

    std::unique_ptr<platform::KeyboardEventTap> m_eventTap;
    std::unique_ptr<QThread> m_tapQueue; // runs the tap's event loop
    std::shared_ptr<HotkeyService> m_unmanagedSelf;
    AppState &m_appState;
    std::shared_ptr<WorkItem> m_recordingStartWork;

    platform::KeyboardShortcuts *m_shortcuts;
    QByteArray m_displayName;
    bool m_useDisplayName;
};
