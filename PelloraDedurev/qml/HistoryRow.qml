// One row of the history list: the preview over the time since the
// dictation, and the upload state on the right. The whole row is one
// accessible list item whose name is the view's label for it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: row
    required property int index
    required property string preview
    required property string relativeTime
    required property string status
    required property bool busy
    required property string indicatorSymbol
    required property bool selected
    required property string accessibilityLabel

    signal clicked(int modifiers)

    implicitHeight: content.implicitHeight + 12
    color: selected ? palette.highlight : "transparent"

    Accessible.role: Accessible.ListItem
    Accessible.name: accessibilityLabel
    Accessible.selectable: true
    Accessible.selected: selected

    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2

            Label {
                Layout.fillWidth: true
                text: row.preview
                textFormat: Text.PlainText
                maximumLineCount: 1
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                color: row.selected ? palette.highlightedText : palette.text
                Accessible.ignored: true
            }
            Label {
                text: row.relativeTime
                font.pixelSize: Math.round(Qt.application.font.pixelSize * 0.85)
                // Secondary: the row's text colour, dimmed.
                color: row.selected ? palette.highlightedText : palette.text
                opacity: 0.65
                Accessible.ignored: true
            }
        }

        ProgressSpinner {
            visible: row.busy
            size: 14
            color: row.selected ? palette.highlightedText : palette.text
            Accessible.ignored: true
        }

        SymbolImage {
            visible: row.indicatorSymbol.length > 0
            name: row.indicatorSymbol
            size: 13
            color: row.status === "saved" ? "#34c759" : "#ff3b30"
        }
    }

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onClicked: (mouse) => row.clicked(mouse.modifiers)
    }
}
