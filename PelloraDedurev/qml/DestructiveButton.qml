// A button whose action deletes or disconnects something: its label is red, a
// red chosen against the button's own colour so that it reads, at 4.5:1 or
// better, on light and on dark buttons alike. Only the label is replaced; the
// button keeps the style's background and its palette.
// Example: DestructiveButton { text: "Delete"; onClicked: ... }
import QtQuick
import QtQuick.Controls

PushButton {
    id: control

    contentItem: Label {
        text: control.text
        font: control.font
        color: control.palette.button.hslLightness < 0.5 ? "#ff8f87" : "#c5221f"
        opacity: control.enabled ? 1 : 0.5
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}
