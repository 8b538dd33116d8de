#pragma once

// Named global keyboard shortcuts: the user records a key combination under a
// name, it is kept in the settings (group "KeyboardShortcuts", one key per
// name), and while handlers are registered for the name the combination is
// grabbed system-wide and its presses and releases call them on the main
// thread. A name has no default combination: nothing is bound until the user
// records one.
//
// Main thread only.

#include "XResult.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

class ShortcutGrabber;

class ShortcutName {
public:
    explicit ShortcutName(QString text) : m_text(std::move(text)) {}
    const QString &text() const { return m_text; }
    bool operator==(const ShortcutName &other) const { return m_text == other.m_text; }

    // The dictation hotkey the user may define besides the right Super key.
    static const ShortcutName &customDictationHotkey();

private:
    QString m_text;
};

// One key with its modifiers.
struct Shortcut {
    enum Modifier : uint32_t { shift = 1 << 0, control = 1 << 2, alt = 1 << 3, super = 1 << 6 };

    uint32_t keysym = 0;    // X keysym of the key; letters in lower case
    uint32_t modifiers = 0; // Modifier bits

    // What a recorder makes of a key event: `keysym` is the event's native
    // virtual key on X11 (QKeyEvent::nativeVirtualKey()). Absent for a lone
    // modifier key, an unknown key, or a plain key without any modifier (it
    // would take the key from typing everywhere); function keys F1-F35 may
    // stand alone.
    static std::optional<Shortcut> fromKeyEvent(uint32_t keysym, Qt::KeyboardModifiers modifiers);

    // One of the chords text is pasted with: Ctrl+V, Shift+Insert, Ctrl+Shift+V.
    // Text insertion sends one of them when it falls back to pasting, so a
    // shortcut on it would take the paste from the application it is meant for.
    bool isPasteChord() const;
    // Shift (or nothing) with a key that types a character: taken as a
    // shortcut, that character could no longer be typed anywhere.
    bool typesACharacter() const;

    // "Ctrl+Alt+D", "Super+F5": for showing to the user.
    QString displayText() const;
    // The stored form, e.g. "Ctrl+Alt+d"; fromStorage returns absent for text
    // it cannot read, so a damaged setting means "no shortcut".
    QString toStorage() const;
    static std::optional<Shortcut> fromStorage(const QString &text);

    bool operator==(const Shortcut &other) const = default;
};

class KeyboardShortcuts : public QObject {
    Q_OBJECT
public:
    // The process-wide facility (owned by the application object).
    static KeyboardShortcuts &shared();

    // `displayName` null: $DISPLAY. The X connection opens on first use.
    explicit KeyboardShortcuts(QObject *parent = nullptr, const char *displayName = nullptr);
    ~KeyboardShortcuts() override;

    // --- what the preferences window uses ---
    // The recorded combination, absent when none is.
    std::optional<Shortcut> shortcut(const ShortcutName &name) const;
    // Records `shortcut` for `name` and, while the name has handlers, grabs it
    // in place of the old one. Fails, changing nothing, when the combination
    // cannot be grabbed, is a paste chord or is used by another name; `taken`
    // is set when another application holds it or another name uses it.
    XStatus setShortcut(const ShortcutName &name, const Shortcut &shortcut);
    // Forgets the combination of `name` and releases its grab.
    void reset(const ShortcutName &name);
    // displayText() of the recorded combination, empty when none.
    QString displayText(const ShortcutName &name) const;

    // --- what the hotkey service uses ---
    // Registers a handler; the name's combination is grabbed from the first
    // one on (never a paste chord, whatever the settings say).
    void onKeyDown(const ShortcutName &name, std::function<void()> handler);
    void onKeyUp(const ShortcutName &name, std::function<void()> handler);
    // Removes every handler of every name and releases the grabs.
    void removeAllHandlers();

signals:
    void shortcutChanged(const QString &name);

private:
    struct Entry {
        int id = 0;
        std::vector<std::function<void()>> down, up;
        bool grabbed = false;
    };
    Entry &entry(const QString &name);
    XStatus grab(Entry &entry, const Shortcut &shortcut);
    void release(Entry &entry);
    void dispatch(int id, bool press);
    ShortcutGrabber *grabber(std::string *error);

    QByteArray m_displayName;
    bool m_useDisplayName = false;
    std::map<QString, Entry> m_entries;
    int m_nextId = 1;
    std::unique_ptr<ShortcutGrabber> m_grabber;
};

} // namespace platform
