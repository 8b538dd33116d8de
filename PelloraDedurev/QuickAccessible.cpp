#include "QuickAccessible.h"

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>

namespace {

QAccessible::Role attachedRole(const QObject *object)
{
    QObject *attached = QuickItemAccessible::attachedOf(object);
    bool ok = false;
    const int role = attached ? attached->property("role").toInt(&ok) : 0;
    return ok ? QAccessible::Role(role) : QAccessible::NoRole;
}

// A push button, tool button or switch: a leaf whose state follows the item's
// enabled and checked state, and which lists each of its actions once. A press
// or toggle of a disabled control does nothing; otherwise a press is a click
// (Qt Quick 6.4's own faces list the press and do nothing), and a switch's
// press or toggle toggles it as a click does.
class ButtonAccessible : public QuickItemAccessible, public QAccessibleActionInterface {
public:
    explicit ButtonAccessible(QQuickItem *item) : QuickItemAccessible(item)
    {
        // Listeners hear a button go grey or come back at once.
        QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
            QAccessible::State changed;
            changed.disabled = true;
            QAccessibleStateChangeEvent event(item, changed);
            QAccessible::updateAccessibility(&event);
        });
    }

    // Qt Quick 6.4 leaves some controls' (a switch's) role and name to its
    // own face: the kind of button, and its text.
    QAccessible::Role role() const override
    {
        const QAccessible::Role role = attachedRole(item());
        if (role != QAccessible::NoRole)
            return role;
        return item()->property("checkable").toBool() ? QAccessible::CheckBox : QAccessible::Button;
    }

    QString text(QAccessible::Text t) const override
    {
        const QString text = QuickItemAccessible::text(t);
        if (t == QAccessible::Name && text.isEmpty())
            return item()->property("text").toString();
        return text;
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QuickItemAccessible::state();
        state.checkable = item()->property("checkable").toBool();
        state.checked = state.checkable && item()->property("checked").toBool();
        state.pressed = item()->property("pressed").toBool();
        return state;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return QuickItemAccessible::interface_cast(type);
    }

    QStringList actionNames() const override
    {
        QStringList names;
        if (item()->property("checkable").toBool())
            names << toggleAction();
        names << pressAction();
        if (item()->activeFocusOnTab())
            names << setFocusAction();
        return names;
    }

    void doAction(const QString &name) override
    {
        if (name == setFocusAction()) {
            item()->forceActiveFocus(Qt::OtherFocusReason);
            return;
        }
        if (!item()->isEnabled())
            return;
        // A switch is toggled as a click toggles it.
        if (item()->property("checkable").toBool()) {
            if (name == pressAction() || name == toggleAction()) {
                QMetaObject::invokeMethod(item(), "toggle");
                QMetaObject::invokeMethod(item(), "toggled");
            }
            return;
        }
        if (name == pressAction())
            QMetaObject::invokeMethod(item(), "clicked");
    }

    QStringList keyBindingsForAction(const QString &) const override { return {}; }

protected:
    // The button's label is its name; its parts are not read out again.
    QList<QQuickItem *> childItems() const override { return {}; }
};

// A text item marked as a heading (SectionHeading.qml): a heading named by its
// text. (Qt Quick 6.4 overwrites a label's Accessible.role with its own.)
class HeadingAccessible : public QuickItemAccessible {
public:
    using QuickItemAccessible::QuickItemAccessible;
    QAccessible::Role role() const override { return QAccessible::Heading; }

protected:
    QList<QQuickItem *> childItems() const override { return {}; }
};

// Sorts the items of [begin, end) by where they show in `frame`, top first.
void sortTopDown(QQuickItem *frame, QList<QQuickItem *>::iterator begin, QList<QQuickItem *>::iterator end)
{
    std::stable_sort(begin, end, [frame](QQuickItem *a, QQuickItem *b) {
        return a->mapToItem(frame, QPointF()).y() < b->mapToItem(frame, QPointF()).y();
    });
}

// A busy indicator: a progress bar of unknown progress, busy while it runs,
// named by its Accessible.name (Qt Quick 6.4 reports it with role "unknown").
class BusyAccessible : public QuickItemAccessible {
public:
    using QuickItemAccessible::QuickItemAccessible;
    QAccessible::Role role() const override { return QAccessible::ProgressBar; }
    QAccessible::State state() const override
    {
        QAccessible::State state = QuickItemAccessible::state();
        state.busy = item()->property("running").toBool();
        return state;
    }

protected:
    QList<QQuickItem *> childItems() const override { return {}; }
};

// A list view whose rows are read in the order the screen shows them, top to
// bottom, whatever order they were made in; its other parts (the scroll bar)
// follow the rows.
class ListAccessible : public QuickItemAccessible {
public:
    using QuickItemAccessible::QuickItemAccessible;

protected:
    QList<QQuickItem *> childItems() const override
    {
        QList<QQuickItem *> items = accessibleChildren(item());
        auto *content = item()->property("contentItem").value<QQuickItem *>();
        if (!content)
            return items;
        const auto inRows = [content](QQuickItem *child) { return content->isAncestorOf(child); };
        sortTopDown(content, items.begin(), std::stable_partition(items.begin(), items.end(), inRows));
        return items;
    }
};

// The popup whose item `item` is (a popup's item does not name its popup, so
// it is found as the popup whose content the item holds), or null while the
// item is in no window yet.
QObject *popupOf(QQuickItem *item)
{
    QQuickWindow *window = item->window();
    if (!window)
        return nullptr;
    for (QObject *candidate : window->findChildren<QObject *>()) {
        if (!candidate->inherits("QQuickPopup"))
            continue;
        auto *content = candidate->property("contentItem").value<QQuickItem *>();
        if (content && item->isAncestorOf(content))
            return candidate;
    }
    return nullptr;
}

// A popup's item (a dialog's, a tool tip's): modal when its popup is, its
// parts read top down (a dialog's title, message, then its buttons). The
// face is made before the popup places its item in a window, so the popup is
// looked up once the item is shown.
class PopupAccessible : public QuickItemAccessible {
public:
    using QuickItemAccessible::QuickItemAccessible;

    QAccessible::State state() const override
    {
        QAccessible::State state = QuickItemAccessible::state();
        QObject *popup = this->popup();
        state.modal = popup && popup->property("modal").toBool();
        return state;
    }

protected:
    QList<QQuickItem *> childItems() const override
    {
        QList<QQuickItem *> items = accessibleChildren(item());
        sortTopDown(item(), items.begin(), items.end());
        return items;
    }

private:
    QObject *popup() const
    {
        if (!m_popup)
            m_popup = popupOf(item());
        return m_popup;
    }
    mutable QPointer<QObject> m_popup;
};

QAccessibleInterface *factory(const QString &, QObject *object)
{
    auto *item = qobject_cast<QQuickItem *>(object);
    // Like Qt Quick's own, only items that carry accessibility get a face.
    if (!item || !QuickItemAccessible::attachedOf(item))
        return nullptr;
    if (item->inherits("QQuickAbstractButton"))
        return new ButtonAccessible(item);
    if (item->inherits("QQuickText") && item->property("accessibleHeading").toBool())
        return new HeadingAccessible(item);
    if (item->inherits("QQuickBusyIndicator"))
        return new BusyAccessible(item);
    if (item->inherits("QQuickListView"))
        return new ListAccessible(item);
    if (item->inherits("QQuickPopupItem"))
        return new PopupAccessible(item);
    return nullptr;
}

} // namespace

void QuickAccessible::install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // Factories installed later are asked first: this one comes before Qt Quick's.
    QAccessible::installFactory(&factory);
}

QuickItemAccessible::QuickItemAccessible(QQuickItem *item) : QAccessibleObject(item) {}

QObject *QuickItemAccessible::attachedOf(const QObject *object)
{
    // QML parents an attached object to the object it is attached to.
    for (QObject *child : object->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child;
    }
    return nullptr;
}

bool QuickItemAccessible::carriesAccessibility(const QQuickItem *item)
{
    QObject *attached = attachedOf(item);
    return attached && !attached->property("ignored").toBool();
}

QList<QQuickItem *> QuickItemAccessible::accessibleChildren(QQuickItem *item)
{
    QList<QQuickItem *> found;
    for (QQuickItem *child : item->childItems()) {
        if (carriesAccessibility(child))
            found << child;
        else
            found << accessibleChildren(child);
    }
    return found;
}

QQuickItem *QuickItemAccessible::item() const
{
    return static_cast<QQuickItem *>(object());
}

QVariant QuickItemAccessible::attachedProperty(const char *name) const
{
    QObject *attached = attachedOf(item());
    return attached ? attached->property(name) : QVariant();
}

QList<QQuickItem *> QuickItemAccessible::childItems() const
{
    return accessibleChildren(item());
}

QWindow *QuickItemAccessible::window() const
{
    return item()->window();
}

QAccessibleInterface *QuickItemAccessible::parent() const
{
    QQuickWindow *window = item()->window();
    QQuickItem *contentItem = window ? window->contentItem() : nullptr;
    for (QQuickItem *up = item()->parentItem(); up; up = up->parentItem()) {
        // The scene's root item is not in the tree: the window stands for it.
        if (up == contentItem)
            break;
        if (carriesAccessibility(up))
            return QAccessible::queryAccessibleInterface(up);
    }
    return window ? QAccessible::queryAccessibleInterface(window) : nullptr;
}

QAccessibleInterface *QuickItemAccessible::child(int index) const
{
    const QList<QQuickItem *> items = childItems();
    return index >= 0 && index < items.size() ? QAccessible::queryAccessibleInterface(items.at(index)) : nullptr;
}

int QuickItemAccessible::childCount() const
{
    return int(childItems().size());
}

int QuickItemAccessible::indexOfChild(const QAccessibleInterface *child) const
{
    return child ? int(childItems().indexOf(qobject_cast<QQuickItem *>(child->object()))) : -1;
}

QRect QuickItemAccessible::rect() const
{
    if (!item()->window() || !item()->isVisible())
        return QRect();
    const QPointF topLeft = item()->mapToGlobal(QPointF(0, 0));
    return QRectF(topLeft, QSizeF(item()->width(), item()->height())).toAlignedRect();
}

QString QuickItemAccessible::text(QAccessible::Text t) const
{
    switch (t) {
    case QAccessible::Name: return attachedProperty("name").toString();
    case QAccessible::Description: return attachedProperty("description").toString();
    default: return QString();
    }
}

QAccessible::Role QuickItemAccessible::role() const
{
    const QAccessible::Role role = attachedRole(item());
    return role == QAccessible::NoRole ? QAccessible::Client : role;
}

QAccessible::State QuickItemAccessible::state() const
{
    QAccessible::State state;
    QQuickWindow *window = item()->window();
    state.invisible = !window || !window->isVisible() || !item()->isVisible() || qFuzzyIsNull(item()->opacity());
    // QQuickItem::isEnabled() is false also when an ancestor is disabled.
    state.disabled = !item()->isEnabled();
    state.focusable = item()->activeFocusOnTab();
    state.focused = item()->hasActiveFocus();
    state.selectable = attachedProperty("selectable").toBool();
    state.selected = attachedProperty("selected").toBool();
    return state;
}
