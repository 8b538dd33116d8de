// The recorder control of one named shortcut (its rules: ShortcutRecorder).
// Click (or Space) to record; the next key combination is stored; Escape
// cancels; the clear button removes the shortcut. A refused combination shows
// its reason under the control.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: control
    required property var recorder
    // The control's name for assistive technology (the label beside it).
    property string accessibleName
    property color reasonColor: "red"

    spacing: 2

    RowLayout {
        spacing: 4

        PushButton {
            id: field
            objectName: "shortcutRecorder"
            text: control.recorder.displayText
            checkable: false
            highlighted: control.recorder.recording
            Layout.preferredWidth: Math.max(implicitWidth, 140)
            Accessible.name: control.accessibleName
            Accessible.description: control.recorder.displayText
            onClicked: {
                forceActiveFocus(Qt.MouseFocusReason)
                control.recorder.startRecording()
            }
            Component.onCompleted: control.recorder.watchKeys(field)
        }

        // Absent while there is nothing to clear.
        Loader {
            active: control.recorder.hasShortcut && !control.recorder.recording
            sourceComponent: ToolButton {
                objectName: "clearShortcut"
                display: AbstractButton.IconOnly
                flat: true
                padding: 2
                contentItem: SymbolImage { name: "xmark.circle.fill"; size: 14; color: palette.mid }
                ToolTip.visible: hovered
                ToolTip.text: "Clear shortcut"
                Accessible.name: "Clear shortcut"
                Accessible.onPressAction: if (enabled) clicked()
                onClicked: control.recorder.clear()
            }
        }
    }

    Loader {
        active: control.recorder.message.length > 0
        visible: active
        sourceComponent: Label {
            objectName: "shortcutRefusal"
            text: control.recorder.message
            color: control.reasonColor
            font.pointSize: Math.max(7, Qt.application.font.pointSize - 2)
            wrapMode: Text.WordWrap
        }
    }
}
