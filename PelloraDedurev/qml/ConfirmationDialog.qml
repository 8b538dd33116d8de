// A confirmation dialog over the whole window: title, message, a destructive
// confirm button and a cancel button. Either button, or Escape, closes it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Dialog {
    id: dialog
    property string message
    property string confirmTitle
    property string cancelTitle
    property bool shown

    signal confirmed()
    signal cancelled()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(380, parent ? parent.width - 40 : 380)
    modal: true
    closePolicy: Popup.CloseOnEscape

    // Follows the view's flag; closing by a button or Escape tells the view.
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()

    // Escape closes the dialog as Cancel does.
    onRejected: cancelled()

    contentItem: Label {
        text: dialog.message
        wrapMode: Text.WordWrap
    }

    // The buttons are read as the dialog's own (the box alone would be
    // announced as a tab list).
    footer: DialogButtonBox {
        Accessible.ignored: true
        PushButton {
            objectName: "cancelButton"
            text: dialog.cancelTitle
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        DestructiveButton {
            objectName: "confirmButton"
            text: dialog.confirmTitle
            DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
            onClicked: dialog.confirmed()
        }
    }
}
