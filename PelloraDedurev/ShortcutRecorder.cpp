/*
 * Drives a record-a-shortcut control. While recording, the event filter catches key events of the
 * watched Quick item, queues them, and releases them in order once their origin is known, so only
 * keys typed on a keyboard reach handleKeyPress and handleKeyRelease. A press is checked against
 * the modifier-only, unusable, paste-chord and character-typing rules, then stored through the
 * shortcut facility, whose refusal becomes the message. Each recording change resets the queue and
 * origin tracking and takes or releases the keyboard grab.
 */
#include "ShortcutRecorder.h"

#include "AppState.h"

#include "KeyOrigins.h"
#include "Log.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

const QString ShortcutRecorder::recordPrompt = QStringLiteral("Record Shortcut");
const QString ShortcutRecorder::pressPrompt = QStringLiteral("Press Shortcut");
const QString ShortcutRecorder::loneModifierReason = QStringLiteral("A modifier alone cannot be a shortcut.");
const QString ShortcutRecorder::plainKeyReason = QStringLiteral("Add Ctrl, Alt, Shift or Super to the key.");
const QString ShortcutRecorder::unusableKeyReason = QStringLiteral("This key cannot be used in a shortcut.");
const QString ShortcutRecorder::takenReason = QStringLiteral("%1 is already in use.");
const QString ShortcutRecorder::pasteChordReason = QStringLiteral("%1 pastes text and cannot be a shortcut.");
const QString ShortcutRecorder::typesCharacterReason =
    QStringLiteral("Shift with this key types a character. Add Ctrl, Alt or Super.");
const QString ShortcutRecorder::busyReason =
    QStringLiteral("A dictation is being inserted. Record the shortcut when it is done.");

namespace {

// Includes lock keys such as Caps Lock and Num Lock. A press of any of these only marks a pending
// modifier and never forms a shortcut.
bool isModifierKey(int qtKey)
{
    switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_Mode_switch:
        return true;
    default:
        return false;
    }
}

// How long a key event waits for the raw event that tells its device. The
// server sends both at once; a key event whose raw event never comes was sent
// with XSendEvent.
constexpr int kOriginWaitMs = 500;

// Other modifier bits, such as the keypad flag, are masked off before any check.
constexpr Qt::KeyboardModifiers kShortcutModifiers =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;

} // namespace

ShortcutRecorder::ShortcutRecorder(platform::KeyboardShortcuts &shortcuts, platform::ShortcutName name,
                                   AppState *appState, QObject *parent)
    : QObject(parent), m_shortcuts(shortcuts), m_name(std::move(name)), m_appState(appState)
{
    // The pipeline's paste fallback sends its chord while processing: a
    // recorder armed then would take it as the user's shortcut.
    m_originDeadline.setSingleShot(true);
    // Fires when the oldest queued key has waited long enough, so it is decided even if no raw
    // event arrives.
    connect(&m_originDeadline, &QTimer::timeout, this, &ShortcutRecorder::takeKnownKeys);
    if (m_appState)
        connect(m_appState, &AppState::recordingStateChanged, this, [this] {
            // A dictation entering processing ends a running recording and shows why.
            if (m_recording && dictationBusy()) {
                setRecording(false);
                setMessage(busyReason);
            }
        });
    connect(&m_shortcuts, &platform::KeyboardShortcuts::shortcutChanged, this, [this](const QString &changed) {
        // The facility announces changes for every name; only this recorder's name matters.
        if (changed != m_name.text())
            return;
        emit shortcutTextChanged();
        emit displayTextChanged();
    });
}

ShortcutRecorder::~ShortcutRecorder()
{
    setKeyboardGrab(false);
}

QString ShortcutRecorder::shortcutText() const
{
    return m_shortcuts.displayText(m_name);
}

QString ShortcutRecorder::displayText() const
{
    if (m_recording)
        return pressPrompt;
    const QString text = shortcutText();
    return text.isEmpty() ? recordPrompt : text;
}

bool ShortcutRecorder::dictationBusy() const
{
    // Without an AppState nothing counts as busy.
    return m_appState && m_appState->recordingState() == RecordingState::processing;
}

void ShortcutRecorder::startRecording()
{
    if (dictationBusy()) {
        setMessage(busyReason);
        return;
    }
    setMessage(QString());
    // setRecording(true) returns early when already recording, so the pending flag is also reset
    // here for a restart.
    m_modifierPending = false;
    setRecording(true);
}

void ShortcutRecorder::cancelRecording()
{
    setMessage(QString());
    setRecording(false);
}

void ShortcutRecorder::clear()
{
    // Recording stops before the reset, so no key arriving meanwhile stores a new shortcut.
    setRecording(false);
    setMessage(QString());
    m_shortcuts.reset(m_name);
}

void ShortcutRecorder::watchKeys(QQuickItem *item)
{
    if (m_keyItem == item)
        return;
    // The grab belongs to the old item's window, so it is released before switching. It is taken
    // again on the new item's window only while recording.
    setKeyboardGrab(false);
    if (m_keyItem)
        m_keyItem->removeEventFilter(this);
    m_keyItem = item;
    if (item)
        item->installEventFilter(this);
    setKeyboardGrab(m_recording);
}

bool ShortcutRecorder::handleKeyPress(int qtKey, uint32_t keysym, Qt::KeyboardModifiers modifiers, bool autoRepeat)
{
    if (!m_recording)
        return false;
    // Repeats are consumed but never form a shortcut.
    if (autoRepeat)
        return true;
    // Example: Ctrl with a keypad key arrives with Ctrl and the keypad flag; only Ctrl is kept.
    modifiers &= kShortcutModifiers;
    // Only a bare Escape cancels; Shift+Escape goes on to the shortcut checks.
    if (qtKey == Qt::Key_Escape && modifiers == Qt::NoModifier) {
        cancelRecording();
        return true;
    }
    // A modifier alone waits. If it is released before another key, handleKeyRelease shows the
    // lone-modifier reason.
    if (isModifierKey(qtKey)) {
        m_modifierPending = true;
        return true;
    }
    // A non-modifier followed, so a later modifier release shows nothing.
    m_modifierPending = false;
    const std::optional<platform::Shortcut> shortcut = platform::Shortcut::fromKeyEvent(keysym, modifiers);
    if (!shortcut) {
        // No usable combination: the plain-key reason when no modifier was held, otherwise the
        // unusable-key reason.
        setMessage(modifiers == Qt::NoModifier ? plainKeyReason : unusableKeyReason);
        return true;
    }
    if (shortcut->isPasteChord()) {
        setMessage(pasteChordReason.arg(shortcut->displayText()));
        return true;
    }
    if (shortcut->typesACharacter()) {
        setMessage(typesCharacterReason);
        return true;
    }
    // The facility may refuse the combination as taken or fail with an error text. Either way the
    // stored shortcut is untouched and recording continues.
    const platform::XStatus status = m_shortcuts.setShortcut(m_name, *shortcut);
    if (!status.ok()) {
        setMessage(status.taken ? takenReason.arg(shortcut->displayText())
                                : QStringLiteral("%1 cannot be used: %2.")
                                      .arg(shortcut->displayText(), QString::fromStdString(status.error)));
        return true;
    }
    // Stored: the message clears and recording ends.
    setMessage(QString());
    setRecording(false);
    return true;
}

void ShortcutRecorder::handleKeyRelease(int qtKey)
{
    // Example: in Ctrl+D, the D press clears the pending flag, so releasing Ctrl shows nothing.
    // Pressing and releasing Ctrl alone shows the reason.
    if (!m_recording || !isModifierKey(qtKey) || !m_modifierPending)
        return;
    m_modifierPending = false;
    setMessage(loneModifierReason);
}

bool ShortcutRecorder::eventFilter(QObject *watched, QEvent *event)
{
    // Events of other objects, and all events when not recording, take the default path.
    if (watched != m_keyItem || !m_recording)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    // Accepting ShortcutOverride stops application shortcuts from firing, so the key press reaches
    // the item.
    case QEvent::ShortcutOverride:
        // Every key is the recorder's while it records.
        event->accept();
        return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->isAutoRepeat())
            return true;
        // The native scan code and the event timestamp are what the origin lookup matches raw
        // events by.
        PendingKey pending{event->type() == QEvent::KeyPress, key->key(), key->nativeVirtualKey(), key->modifiers(),
                           key->nativeScanCode(), static_cast<unsigned long>(key->timestamp()), {}};
        pending.age.start();
        m_pendingKeys.push_back(pending);
        // Tried at once, since the origin may already be known.
        takeKnownKeys();
        return true;
    }
    // Losing focus cancels recording; returning false still lets the item see the focus event.
    case QEvent::FocusOut:
        cancelRecording();
        return false;
    default:
        return QObject::eventFilter(watched, event);
    }
}

// In order, as their origins become known: keys typed on a keyboard are
// recorded, synthetic ones dropped.
void ShortcutRecorder::takeKnownKeys()
{
    while (m_recording && !m_pendingKeys.empty()) {
        const PendingKey key = m_pendingKeys.front();
        platform::KeyOrigin origin =
            m_origins ? m_origins->origin(key.keycode, key.time, key.press) : platform::KeyOrigin::keyboard;
        // Example: a head key aged 120 ms with unknown origin sets the deadline to 381 ms. When
        // that timer fires, its age is at least 500, so the key is decided.
        if (origin == platform::KeyOrigin::unknown && key.age.elapsed() < kOriginWaitMs) {
            m_originDeadline.start(int(kOriginWaitMs - key.age.elapsed()) + 1);
            return;
        }
        m_pendingKeys.pop_front();
        // Synthetic keys, and keys whose origin stayed unknown past the wait, are dropped.
        if (origin != platform::KeyOrigin::keyboard)
            continue;
        // A press may end recording, which clears the queue; the loop condition then stops.
        if (key.press)
            handleKeyPress(key.qtKey, key.keysym, key.modifiers);
        else
            handleKeyRelease(key.qtKey);
    }
}

void ShortcutRecorder::setRecording(bool recording)
{
    if (m_recording == recording)
        return;
    m_recording = recording;
    m_modifierPending = false;
    // Keys queued under one recording never reach the next one.
    m_pendingKeys.clear();
    m_originDeadline.stop();
    m_origins.reset();
    // Origin tracking is set up only on X11.
    if (recording && QGuiApplication::platformName() == QLatin1String("xcb")) {
        std::string error;
        QPointer<ShortcutRecorder> self(this);
        m_origins = platform::KeyOrigins::create(
            [self] {
                // The callback is queued through the event loop, and the QPointer check skips it
                // if the recorder was destroyed meanwhile.
                QMetaObject::invokeMethod(
                    self.data(),
                    [self] {
                        if (self)
                            self->takeKnownKeys();
                    },
                    Qt::QueuedConnection);
            },
            &error);
        // Without it every key counts as typed, as before.
        if (!m_origins)
            logLine(QStringLiteral("[ShortcutRecorder] cannot tell typed keys from synthetic ones: ")
                    + QString::fromStdString(error));
    }
    // The grab follows the new state, so any keyboard grab taken for recording is released when it
    // ends.
    setKeyboardGrab(recording);
    emit recordingChanged();
    emit displayTextChanged();
}

void ShortcutRecorder::setMessage(const QString &message)
{
    // An equal message emits nothing.
    if (m_message == message)
        return;
    m_message = message;
    emit messageChanged();
}

void ShortcutRecorder::setKeyboardGrab(bool grab)
{
    QQuickWindow *window = m_keyItem ? m_keyItem->window() : nullptr;
    // m_grabbing records whether the grab was actually granted, so only a grab that was taken is
    // released later.
    if (grab && !m_grabbing && window) {
        m_grabbing = window->setKeyboardGrabEnabled(true);
    } else if (!grab && m_grabbing) {
        // The window may already be gone; the flag is cleared either way so a later grab can be
        // taken.
        if (window)
            window->setKeyboardGrabEnabled(false);
        m_grabbing = false;
    }
}
