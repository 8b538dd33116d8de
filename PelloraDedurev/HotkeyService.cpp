/*
 * Connects a keyboard event tap, whose loop runs on its own thread, and the shortcut facility's
 * key handlers to the app's recording state, doing every state change on the main thread. start()
 * checks Accessibility trust, creates the tap, starts its thread and registers key-down and key-up
 * handlers. The tap callback and the handlers only post work to the main queue. There,
 * handleRightCommandDown arms a debounced WorkItem, and handleRightCommandUp either moves
 * recording to processing or cancels that item. Posted blocks hold the service weakly, while
 * start() keeps a strong self reference that stop() drops after the tap thread has been joined.
 */
#include "HotkeyService.h"

#include "AppState.h"
#include "FrontApplication.h"
#include "KeyboardShortcuts.h"
#include "Log.h"
#include "PermissionProbe.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

// Runs `work` on a later turn of the main thread.
template <typename F>
void onMainQueue(F &&work)
{
    // Queued on the application object, so the call returns at once and `work` runs on a later
    // turn of the thread that owns that object.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<F>(work), Qt::QueuedConnection);
}

} // namespace

// Like a dispatch work item: once scheduled, the main thread's timer keeps it
// until it fires, whoever else drops it; cancel() only stops the body.
class HotkeyService::WorkItem {
public:
    explicit WorkItem(std::function<void()> body) : m_body(std::move(body)) {}
    void cancel() { m_cancelled = true; }
    static void schedule(const std::shared_ptr<WorkItem> &item, int milliseconds)
    {
        // The lambda holds `item` by shared_ptr, so the timer keeps it alive until it fires even
        // after m_recordingStartWork is reset or replaced; cancel() only turns that firing into a
        // no-op.
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, QCoreApplication::instance(), [item] {
            if (!item->m_cancelled)
                item->m_body();
        });
    }

private:
    std::function<void()> m_body;
    bool m_cancelled = false;
};

HotkeyService::HotkeyService(AppState &appState, platform::KeyboardShortcuts *shortcuts, const char *displayName)
    : m_appState(appState)
    , m_shortcuts(shortcuts)
    , m_displayName(displayName)
    , m_useDisplayName(displayName != nullptr) {}

HotkeyService::~HotkeyService()
{
    // Only reachable without stop() when the tap never ran; never leave a
    // thread behind.
    if (m_eventTap)
        m_eventTap->invalidate();
    // Joined after invalidation has ended the tap's loop, because destroying a QThread that is
    // still running is fatal in Qt.
    if (m_tapQueue)
        m_tapQueue->wait();
}

void HotkeyService::start()
{
    // Without trust no tap is attempted and no self reference is taken; the denial reaches
    // AppState later, through the main queue.
    if (!m_appState.permissionProbe().isAccessibilityTrusted()) {
        reportAccessibilityLost();
        return;
    }
    // shared_from_this throws std::bad_weak_ptr unless a shared_ptr already owns the service; this
    // reference keeps the object alive while the tap holds the raw `this`.
    m_unmanagedSelf = shared_from_this();

    std::string error;
    // The raw `this` becomes the callback's userData and stays valid while m_unmanagedSelf is
    // held.
    auto tap = platform::KeyboardEventTap::create(&HotkeyService::tapCallback, this, &error,
                                                  m_useDisplayName ? m_displayName.constData() : nullptr);
    if (!tap) {
        auto keepAlive = std::move(m_unmanagedSelf); // the caller's reference keeps us
        reportAccessibilityLost();
        return;
    }
    m_eventTap = std::move(tap);

    // The thread captures the raw tap pointer; stop() joins the thread before resetting
    // m_eventTap, so the tap outlives run().
    platform::KeyboardEventTap *rawTap = m_eventTap.get();
    m_tapQueue.reset(QThread::create([rawTap] { rawTap->run(); }));
    m_tapQueue->setObjectName(QString::fromLatin1(tapQueueLabel));
    m_tapQueue->start(QThread::TimeCriticalPriority);

    // stop() makes the same choice, so its removeAllHandlers reaches the facility these handlers
    // were registered on.
    platform::KeyboardShortcuts &shortcuts = m_shortcuts ? *m_shortcuts : platform::KeyboardShortcuts::shared();
    const auto &name = platform::ShortcutName::customDictationHotkey();
    // Stored before such shortcuts were refused: grabbed, it would swallow the
    // paste that text insertion falls back to. The facility leaves it alone.
    if (const auto stored = shortcuts.shortcut(name); stored && stored->isPasteChord())
        logLine(QStringLiteral("[HotkeyService] customDictationHotkey ") + stored->displayText()
                + QStringLiteral(" not grabbed — it is a paste chord, which text insertion sends"));
    std::weak_ptr<HotkeyService> weak = weak_from_this();
    // Each handler holds only a weak pointer and defers to the main queue, so a key event that
    // arrives after the service is gone does nothing.
    shortcuts.onKeyDown(name, [weak] {
        onMainQueue([weak] {
            if (auto self = weak.lock())
                self->handleRightCommandDown();
        });
    });
    shortcuts.onKeyUp(name, [weak] {
        onMainQueue([weak] {
            if (auto self = weak.lock())
                self->handleRightCommandUp();
        });
    });
}

void HotkeyService::stop()
{
    // m_unmanagedSelf may be the last strong reference; keepAlive stops its reset below from
    // destroying the object while stop() still uses members.
    auto keepAlive = weak_from_this().lock(); // dropping m_unmanagedSelf must not end us mid-way

    // Order: disable, then invalidate, then join; the join returns only after invalidation has
    // ended run(), and only then are the tap and thread freed.
    if (m_eventTap)
        m_eventTap->setEnabled(false);
    if (m_eventTap)
        m_eventTap->invalidate();
    // The tap's loop ends with the invalidation; it never waits for this thread.
    if (m_tapQueue)
        m_tapQueue->wait();
    m_eventTap.reset();
    m_tapQueue.reset();

    m_unmanagedSelf.reset();

    // Resetting alone is not enough, because the timer still holds the item and would fire it.
    if (m_recordingStartWork)
        m_recordingStartWork->cancel();
    m_recordingStartWork.reset();

    (m_shortcuts ? *m_shortcuts : platform::KeyboardShortcuts::shared()).removeAllHandlers();
}

platform::TapVerdict HotkeyService::tapCallback(platform::TapEventType type, const platform::TapEvent &event,
                                                void *userData)
{
    // Without a service pointer the event passes unchanged.
    if (!userData)
        return platform::TapVerdict::pass;
    return static_cast<HotkeyService *>(userData)->handleTapEvent(type, event);
}

platform::TapVerdict HotkeyService::handleTapEvent(platform::TapEventType type, const platform::TapEvent &event)
{
    using platform::TapEventType;
    std::weak_ptr<HotkeyService> weak = weak_from_this();

    // Re-enabled on the main thread only if the tap still exists, since stop() may have reset it
    // in the meantime.
    if (type == TapEventType::tapDisabledByTimeout || type == TapEventType::tapDisabledByUserInput) {
        onMainQueue([weak] {
            if (auto self = weak.lock(); self && self->m_eventTap)
                self->m_eventTap->setEnabled(true);
        });
        return platform::TapVerdict::pass;
    }
    if (type == TapEventType::rightCommandKeyMissing) {
        logLine(QStringLiteral("[HotkeyService] no key carries the right Super key after a keyboard map change "
                               "\u2014 hotkey off until it returns"));
        return platform::TapVerdict::pass;
    }
    if (type != TapEventType::flagsChanged)
        return platform::TapVerdict::pass;

    const uint16_t keyCode = event.keyCode;
    const uint64_t flags = event.flags;
    logLine(QStringLiteral("[HotkeyService] flagsChanged: keyCode=") + QString::number(keyCode) +
            QStringLiteral(", flags=0x") + QString::number(qulonglong(flags), 16));
    if (keyCode != platform::tapkeys::rightCommand)
        return platform::TapVerdict::pass;

    // The press state is read from the Command bit in the event's flags after the change.
    const bool isPressed = (flags & platform::tapflags::command) != 0;
    logLine(QStringLiteral("[HotkeyService] right-Command keyCode=54 isPressed=") +
            (isPressed ? QStringLiteral("true") : QStringLiteral("false")));
    onMainQueue([weak, isPressed] {
        auto self = weak.lock();
        if (!self)
            return;
        if (isPressed) {
            self->handleRightCommandDown();
        } else {
            logLine(QStringLiteral("[HotkeyService] \u2192 handleRightCommandUp()"));
            self->handleRightCommandUp();
        }
    });
    // Every right-key flag change is consumed, even one the main thread later ignores.
    return platform::TapVerdict::consume;
}

void HotkeyService::handleRightCommandDown()
{
    // Only idle starts a press; during recording or processing the key-down is dropped and the
    // target pid keeps its value.
    const RecordingState state = m_appState.recordingState();
    if (state != RecordingState::idle) {
        logLine(QStringLiteral("[HotkeyService] keyDown ignored \u2014 state is ") + toString(state));
        return;
    }
    const platform::FrontApplication front =
        platform::queryFrontApplication(m_useDisplayName ? m_displayName.constData() : nullptr);
    // The pid is captured at key-down, before the debounce, so a focus change during the hold does
    // not alter the target.
    m_appState.setTargetAppPID(front.pid);
    logLine(QStringLiteral("[HotkeyService] captured targetAppPID: ") +
            QString::number(m_appState.targetAppPID().value_or(-1)));

    // A new press cancels any pending item before replacing it, so at most one armed item can
    // fire.
    if (m_recordingStartWork)
        m_recordingStartWork->cancel();
    std::weak_ptr<HotkeyService> weak = weak_from_this();
    m_recordingStartWork = std::make_shared<WorkItem>([weak] { startRecordingAfterDebounce(weak); });
    WorkItem::schedule(m_recordingStartWork, debounceMilliseconds);
}

void HotkeyService::startRecordingAfterDebounce(const std::weak_ptr<HotkeyService> &service)
{
    auto self = service.lock();
    // The state is checked again when the timer fires. Example: key-down at 0 ms and key-up at 150
    // ms cancel the item first; a key held past 200 ms finds idle here and sets recording.
    if (self && self->m_appState.recordingState() == RecordingState::idle) {
        logLine(QStringLiteral("[HotkeyService] debounce fired \u2192 .recording"));
        self->m_appState.setRecordingState(RecordingState::recording);
        if (auto callback = self->onRecordingStarted)
            callback();
        return;
    }
    const RecordingState state = self ? self->m_appState.recordingState() : RecordingState::idle;
    logLine(QStringLiteral("[HotkeyService] debounce fired but state is ") + toString(state) +
            QStringLiteral(" \u2014 skipping"));
}

void HotkeyService::handleRightCommandUp()
{
    // The pending item is taken out first, so the next key-down starts with no item armed.
    std::shared_ptr<WorkItem> work = std::move(m_recordingStartWork);
    m_recordingStartWork.reset();
    if (m_appState.recordingState() == RecordingState::recording) {
        m_appState.setRecordingState(RecordingState::processing);
        logLine(QStringLiteral("[HotkeyService] \u2192 .processing, calling onProcessingStarted"));
        if (auto callback = onProcessingStarted)
            callback();
        // Recording means the debounce has already fired, so there is nothing to cancel.
        return; // the spent item is dropped as it is
    }
    // A release before 200 ms leaves the state idle, so the item is cancelled and never sets
    // recording.
    if (work)
        work->cancel();
}

void HotkeyService::reportAccessibilityLost()
{
    std::weak_ptr<HotkeyService> weak = weak_from_this();
    // Usable from any thread: the denial is set two main-queue turns later, and only while the
    // service still exists.
    onMainQueue([weak] {
        onMainQueue([weak] {
            if (auto self = weak.lock())
                self->m_appState.setAccessibilityPermission(PermissionStatus::denied);
        });
    });
}
