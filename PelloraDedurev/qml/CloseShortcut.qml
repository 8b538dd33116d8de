// Escape and Ctrl+W close `window`, as they close a desktop's preferences and
// list windows, while `enabled` (the view says when: not while one of its
// dialogs, which Escape cancels, is open).
// Example: CloseShortcut { window: root; enabled: root.view.closesOnKeys }
import QtQuick

Shortcut {
    required property Window window
    sequences: ["Escape", "Ctrl+W"]
    context: Qt.WindowShortcut
    onActivated: window.close()
}
