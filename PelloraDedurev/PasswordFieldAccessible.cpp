/*
 * Gives masked QML text inputs an accessible interface that reports a mask instead of the typed
 * text, and rewrites the text-change notifications Qt sends for them. install() registers the
 * factory and chains an update handler in front of the one that was installed before it. The
 * factory creates a PasswordFieldAccessible for each masked item that carries accessibility.
 * handleUpdate swaps each text event's strings for masks of equal length before forward passes it
 * on. Every text query goes through maskedText, so offsets, counts and ranges follow the mask's
 * length, which equals the field's length.
 */
#include "PasswordFieldAccessible.h"

#include <QQuickItem>
#include <QQuickWindow>

namespace {

// QQuickTextInput::EchoMode
constexpr int kEchoNormal = 0;
constexpr int kEchoNone = 1;

// The handler that was installed before ours; forward hands events to it, or to the platform when
// it is null.
QAccessible::UpdateHandler g_previousHandler = nullptr;

// An empty string for no-echo mode, so nothing is announced. Otherwise `length` copies of the
// field's first password character, or of a fixed fallback character when that property is empty.
QString maskFor(const QObject *field, qsizetype length)
{
    if (field->property("echoMode").toInt() == kEchoNone)
        return QString();
    const QString character = field->property("passwordCharacter").toString();
    return QString(length, character.isEmpty() ? QChar(0x25CF) : character.at(0));
}

// Returning null lets the next factory, Qt Quick's own, build the interface for every other
// object.
QAccessibleInterface *factory(const QString &, QObject *object)
{
    // Like Qt Quick's own, only items that carry accessibility get an interface.
    if (!PasswordFieldAccessible::isMaskedField(object) || !QuickItemAccessible::attachedOf(object))
        return nullptr;
    return new PasswordFieldAccessible(static_cast<QQuickItem *>(object));
}

void handleUpdate(QAccessibleEvent *event);

// Hands an event on to whatever would have received it without us.
void forward(QAccessibleEvent *event)
{
    if (g_previousHandler) {
        g_previousHandler(event);
        return;
    }
    // The platform's bridge is reached only with no handler installed.
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(&handleUpdate);
}

// Text notifications of a masked field carry the mask in place of the text.
void handleUpdate(QAccessibleEvent *event)
{
    QObject *field = event->object();
    if (!field || !PasswordFieldAccessible::isMaskedField(field)) {
        forward(event);
        return;
    }
    switch (event->type()) {
    case QAccessible::TextInserted: {
        const auto *inserted = static_cast<QAccessibleTextInsertEvent *>(event);
        // The masked event keeps the change position and the length of the inserted text. Typing
        // three characters at offset 2 gives an insert of three mask characters at 2.
        QAccessibleTextInsertEvent masked(field, inserted->changePosition(), maskFor(field, inserted->textInserted().size()));
        forward(&masked);
        return;
    }
    case QAccessible::TextRemoved: {
        const auto *removed = static_cast<QAccessibleTextRemoveEvent *>(event);
        QAccessibleTextRemoveEvent masked(field, removed->changePosition(), maskFor(field, removed->textRemoved().size()));
        forward(&masked);
        return;
    }
    case QAccessible::TextUpdated: {
        const auto *updated = static_cast<QAccessibleTextUpdateEvent *>(event);
        // Removed and inserted parts are masked separately, so a replacement of 2 characters by 5
        // reports 2 masks out and 5 in.
        QAccessibleTextUpdateEvent masked(field, updated->changePosition(),
                                          maskFor(field, updated->textRemoved().size()),
                                          maskFor(field, updated->textInserted().size()));
        forward(&masked);
        return;
    }
    case QAccessible::ValueChanged: {
        // The new value is dropped entirely: a value event would otherwise carry the text.
        QAccessibleValueChangeEvent masked(field, QVariant());
        forward(&masked);
        return;
    }
    default:
        forward(event);
        return;
    }
}

} // namespace

void PasswordFieldAccessible::install()
{
    // Repeat calls return here. A second installUpdateHandler would record handleUpdate as its own
    // predecessor, and forward would then loop.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    // Factories installed later are asked first: this one comes before Qt Quick's.
    QAccessible::installFactory(&factory);
    // installUpdateHandler returns the handler it replaces; forward relies on this being saved.
    g_previousHandler = QAccessible::installUpdateHandler(&handleUpdate);
}

bool PasswordFieldAccessible::isMaskedField(const QObject *object)
{
    // Any echo mode except normal counts: no-echo, password, and password-on-edit.
    return object && object->inherits("QQuickTextInput") && object->property("echoMode").toInt() != kEchoNormal;
}

PasswordFieldAccessible::PasswordFieldAccessible(QQuickItem *item) : QuickItemAccessible(item) {}

QString PasswordFieldAccessible::maskedText() const
{
    // The mask length comes from the field's `length` property, not from its text.
    return maskFor(item(), item()->property("length").toInt());
}

QString PasswordFieldAccessible::text(QAccessible::Text t) const
{
    switch (t) {
    case QAccessible::Name: {
        // Qt Quick keeps a masked field's Accessible.name empty: the field's
        // title is its placeholder.
        const QString name = attachedProperty("name").toString();
        return name.isEmpty() ? item()->property("placeholderText").toString() : name;
    }
    case QAccessible::Description:
        return attachedProperty("description").toString();
    case QAccessible::Value:
        return maskedText();
    default:
        return QString();
    }
}

QAccessible::State PasswordFieldAccessible::state() const
{
    QAccessible::State state;
    const bool readOnly = item()->property("readOnly").toBool();
    state.focusable = true;
    // Focus, visibility and enablement are read live from the item on each call. Editable is
    // simply the inverse of readOnly.
    state.focused = item()->hasActiveFocus();
    state.editable = !readOnly;
    state.readOnly = readOnly;
    state.passwordEdit = true;
    state.selectableText = true;
    state.invisible = !item()->isVisible();
    state.disabled = !item()->isEnabled();
    return state;
}

void *PasswordFieldAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TextInterface)
        return static_cast<QAccessibleTextInterface *>(this);
    return QuickItemAccessible::interface_cast(type);
}

void PasswordFieldAccessible::selection(int selectionIndex, int *startOffset, int *endOffset) const
{
    *startOffset = *endOffset = 0;
    // Only one selection, index 0, exists, and only when start and end differ. Every other case
    // reports the range 0..0.
    if (selectionIndex != 0 || selectionCount() == 0)
        return;
    *startOffset = item()->property("selectionStart").toInt();
    *endOffset = item()->property("selectionEnd").toInt();
}

int PasswordFieldAccessible::selectionCount() const
{
    return item()->property("selectionStart").toInt() != item()->property("selectionEnd").toInt() ? 1 : 0;
}

void PasswordFieldAccessible::addSelection(int startOffset, int endOffset)
{
    setSelection(0, startOffset, endOffset);
}

void PasswordFieldAccessible::removeSelection(int selectionIndex)
{
    // Indices other than 0 are ignored, since the field holds at most one selection.
    if (selectionIndex == 0)
        QMetaObject::invokeMethod(item(), "deselect");
}

void PasswordFieldAccessible::setSelection(int selectionIndex, int startOffset, int endOffset)
{
    if (selectionIndex == 0)
        QMetaObject::invokeMethod(item(), "select", Q_ARG(int, startOffset), Q_ARG(int, endOffset));
}

int PasswordFieldAccessible::cursorPosition() const
{
    return item()->property("cursorPosition").toInt();
}

void PasswordFieldAccessible::setCursorPosition(int position)
{
    item()->setProperty("cursorPosition", position);
}

QString PasswordFieldAccessible::text(int startOffset, int endOffset) const
{
    const QString masked = maskedText();
    // An end that is negative or past the mask is clamped to the mask's end. With a 4-character
    // mask, text(1, -1) returns 3 mask characters. A start outside 0..end yields an empty string.
    if (endOffset < 0 || endOffset > masked.size())
        endOffset = int(masked.size());
    if (startOffset < 0 || startOffset > endOffset)
        return QString();
    return masked.mid(startOffset, endOffset - startOffset);
}

int PasswordFieldAccessible::characterCount() const
{
    return int(maskedText().size());
}

QRect PasswordFieldAccessible::characterRect(int offset) const
{
    QRectF local;
    // The field's positionToRectangle gives the caret rectangle in item coordinates. Mapping its
    // top-left to global coordinates puts it in screen space, like the point offsetAtPoint
    // receives.
    QMetaObject::invokeMethod(item(), "positionToRectangle", Q_RETURN_ARG(QRectF, local), Q_ARG(int, offset));
    const QPointF topLeft = item()->mapToGlobal(local.topLeft());
    return QRectF(topLeft, local.size()).toAlignedRect();
}

int PasswordFieldAccessible::offsetAtPoint(const QPoint &point) const
{
    if (!rect().contains(point))
        return -1;
    // The character whose span, from its caret place to the next, holds the point.
    const int count = characterCount();
    // With carets at x 10, 18, 26, 34 for offsets 0 to 3, a point at x 20 fails the test at offset
    // 0 (18) and passes at offset 1 (26), so the result is 1. An empty field returns -1 here.
    for (int offset = 0; offset < count; ++offset) {
        if (point.x() < characterRect(offset + 1).left())
            return offset;
    }
    return count - 1;
}

// No text attributes are reported; the range spans the whole masked text.
QString PasswordFieldAccessible::attributes(int, int *startOffset, int *endOffset) const
{
    *startOffset = 0;
    *endOffset = characterCount();
    return QString();
}
