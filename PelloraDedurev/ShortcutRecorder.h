#pragma once

#include "KeyboardShortcuts.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <memory>

class AppState;
class QQuickItem;

namespace platform {
class KeyOrigins;
}

// The recorder control of one named shortcut: click to record, the next key
// combination is stored through the shortcut facility (which grabs it at once
// when the hotkey service has handlers for the name), Escape cancels, clear
// removes it. What the facility refuses (a lone modifier, a plain key, a
// combination already taken) leaves the stored shortcut as it was and shows a
// short reason under the control.
//
// Never our own keys: only keys typed on a keyboard are recorded (synthetic
// ones, from XTest or sent to the window, are ignored), the chords text
// insertion pastes with and Shift with a character key are refused, and the
// recorder is not armed while a dictation is being processed (its paste
// fallback sends keys then).
//
// The QML control hands its key-catching item to watchKeys(); while recording,
// that item's window holds the keyboard grab, so combinations that another
// application (or this one) has grabbed still reach the recorder. Main thread.
class ShortcutRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool recording READ recording NOTIFY recordingChanged)
    Q_PROPERTY(QString shortcutText READ shortcutText NOTIFY shortcutTextChanged)
    Q_PROPERTY(bool hasShortcut READ hasShortcut NOTIFY shortcutTextChanged)
    Q_PROPERTY(QString displayText READ displayText NOTIFY displayTextChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)

public:
    static const QString recordPrompt;   // no shortcut stored, not recording
    static const QString pressPrompt;    // recording
    static const QString loneModifierReason;
    static const QString plainKeyReason;
    static const QString unusableKeyReason;
    // "%1 is already in use." with the combination's display text.
    static const QString takenReason;
    // "%1 pastes text and cannot be a shortcut."
    static const QString pasteChordReason;
    static const QString typesCharacterReason;
    static const QString busyReason;

    // `shortcuts` (and `appState`, when given) must outlive the recorder.
    // With `appState` the recorder is not armed while a dictation is processed.
    ShortcutRecorder(platform::KeyboardShortcuts &shortcuts, platform::ShortcutName name, AppState *appState = nullptr,
                     QObject *parent = nullptr);
    ~ShortcutRecorder() override;

    bool recording() const { return m_recording; }
    // The stored shortcut as the desktop writes it ("Ctrl+Alt+D"); empty when none.
    QString shortcutText() const;
    bool hasShortcut() const { return !shortcutText().isEmpty(); }
    // What the control shows: the prompt while recording, else the shortcut
    // or the prompt to record one.
    QString displayText() const;
    // The reason the last combination was refused; empty when none.
    const QString &message() const { return m_message; }

    Q_INVOKABLE void startRecording();
    Q_INVOKABLE void cancelRecording();
    // Removes the stored shortcut (and its grab).
    Q_INVOKABLE void clear();
    // Key events of `item` (and its losing focus) drive the recording.
    Q_INVOKABLE void watchKeys(QQuickItem *item);

    // One key event while recording; `qtKey` as QKeyEvent::key(), `keysym` the
    // X keysym (QKeyEvent::nativeVirtualKey()). Returns whether it was used.
    bool handleKeyPress(int qtKey, uint32_t keysym, Qt::KeyboardModifiers modifiers, bool autoRepeat = false);
    void handleKeyRelease(int qtKey);

signals:
    void recordingChanged();
    void shortcutTextChanged();
    void displayTextChanged();
    void messageChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setRecording(bool recording);
    void setMessage(const QString &message);
    void setKeyboardGrab(bool grab);

    bool dictationBusy() const;
    // Key events of the watched item wait here until their origin is known.
    void takeKnownKeys();

    struct PendingKey {
        bool press;
        int qtKey;
        uint32_t keysym;
        Qt::KeyboardModifiers modifiers;
        uint32_t keycode;
        unsigned long time;
        QElapsedTimer age;
    };

    platform::KeyboardShortcuts &m_shortcuts;
    platform::ShortcutName m_name;
    AppState *m_appState;
    QPointer<QQuickItem> m_keyItem;
    bool m_recording = false;
    bool m_grabbing = false;
    // A modifier went down and no other key followed yet.
    bool m_modifierPending = false;
    // While recording on X11: where each key came from.
    std::unique_ptr<platform::KeyOrigins> m_origins;
    std::deque<PendingKey> m_pendingKeys;
    QTimer m_originDeadline;
    QString m_message;
};
