// A button whose action deletes or disconnects something: its label is red
// (DestructiveRed). Only the label is replaced; the button keeps the style's
// background and its palette.
// Example: DestructiveButton { text: "Delete"; onClicked: ... }
import QtQuick
import QtQuick.Controls

PushButton {
    id: control

    DestructiveRed { id: red; background: control.palette.button }

    contentItem: Label {
        text: control.text
        font: control.font
        color: red.color
        opacity: control.enabled ? 1 : 0.5
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
