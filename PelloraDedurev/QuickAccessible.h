#pragma once

#include <QAccessibleObject>
#include <QList>

class QQuickItem;

// Accessible faces for Qt Quick items where Qt Quick 6.4's own tell assistive
// technology something else than the screen shows:
// - a greyed-out button or switch is reported enabled (Qt Quick never reports
//   a disabled item), and a button with an Accessible.onPressAction handler
//   lists "Press" twice;
// - a label given the heading role is still reported as a plain label;
// - a list's rows are its children in the order they were created, so a row
//   inserted at the top while the list is shown is read last;
// - a modal dialog is not reported modal.
// install() puts these faces in front of Qt Quick's for those items. Call it
// on the main thread before the first window is shown; calling it again does
// nothing. Every other item keeps Qt Quick's own face.
namespace QuickAccessible {
void install();
}

// What every face here shares with Qt Quick's: an item that carries
// accessibility (it has an Accessible attached object that is not ignored),
// placed in the tree under its nearest accessible ancestor, named by its
// Accessible.name and described by Accessible.description.
class QuickItemAccessible : public QAccessibleObject {
public:
    explicit QuickItemAccessible(QQuickItem *item);

    // The item's Accessible attached object, or null when it has none.
    static QObject *attachedOf(const QObject *object);
    // In the accessibility tree: it has an attached object that is not ignored.
    static bool carriesAccessibility(const QQuickItem *item);
    // The accessible items below `item`, as Qt Quick lists them: an item that
    // carries no accessibility is skipped, and its own children take its place.
    static QList<QQuickItem *> accessibleChildren(QQuickItem *item);

    QWindow *window() const override;
    QAccessibleInterface *parent() const override;
    QAccessibleInterface *child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface *child) const override;
    QRect rect() const override;
    QString text(QAccessible::Text t) const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;

protected:
    QQuickItem *item() const;
    QVariant attachedProperty(const char *name) const;
    // The children in the order the tree shows them (leaves have none).
    virtual QList<QQuickItem *> childItems() const;
};
