#pragma once

#include "QuickAccessible.h"

// The accessible face of a masked text field (a QML TextInput or TextField
// with echoMode Password): a password text whose text is the mask the screen
// shows, never the typed secret.
//
// Qt Quick 6.4 hands a masked field's real text to assistive technology: its
// Text interface reads the secret, and the text-changed notifications carry it
// (over AT-SPI, to every listener on the accessibility bus). install() puts
// this interface in front of Qt Quick's for every masked field and rewrites
// those notifications to the mask. Call it on the main thread before the
// first such field is shown; calling it again does nothing.
class PasswordFieldAccessible : public QuickItemAccessible, public QAccessibleTextInterface {
public:
    static void install();
    // A text input item whose echo mode hides what is typed.
    static bool isMaskedField(const QObject *object);

    explicit PasswordFieldAccessible(QQuickItem *item);

    // QAccessibleInterface
    QString text(QAccessible::Text t) const override;
    QAccessible::Role role() const override { return QAccessible::EditableText; }
    QAccessible::State state() const override;
    void *interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTextInterface, over the masked text
    void selection(int selectionIndex, int *startOffset, int *endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint &point) const override;
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *startOffset, int *endOffset) const override;

protected:
    QList<QQuickItem *> childItems() const override { return {}; }

private:
    QString maskedText() const;
};
