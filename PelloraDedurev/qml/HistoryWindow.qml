// The history window, "Recent Dictations": every stored dictation, newest
// first, with a toolbar to save selected ones to Pellora, remove them from
// Pellora, or delete them, and the two confirmation dialogs. Every rule lives
// in the HistoryView given as `view`; this file only lays out and binds.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Window {
    id: root
    required property var view

    title: view.windowTitle
    width: view.frameWidth
    height: view.idealHeight
    minimumWidth: view.frameWidth
    maximumWidth: view.frameWidth
    minimumHeight: view.minimumHeight
    maximumHeight: view.maximumHeight
    color: palette.window

    // Relative times move on while the window is shown.
    Binding {
        target: root.view.clock
        property: "running"
        value: root.visible
    }

    CloseShortcut {
        window: root
        enabled: root.view.closesOnKeys
    }

    Shortcut {
        sequences: [StandardKey.SelectAll]
        enabled: !root.view.isEmpty
        onActivated: root.view.selectAll()
    }

    // Empty state: two dimmed (secondary) lines in the middle, nothing else.
    // Hidden, its lines are not read out either (Qt Quick lists hidden items).
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        visible: root.view.isEmpty
        spacing: 8

        Item { Layout.fillHeight: true }
        Label {
            objectName: "emptyTitle"
            Accessible.ignored: !root.view.isEmpty
            Layout.alignment: Qt.AlignHCenter
            text: root.view.emptyTitle
            color: palette.windowText
            opacity: 0.55
        }
        Label {
            objectName: "emptyMessage"
            Accessible.ignored: !root.view.isEmpty
            Layout.alignment: Qt.AlignHCenter
            text: root.view.emptyMessage
            color: palette.windowText
            opacity: 0.55
        }
        Item { Layout.fillHeight: true }
    }

    ColumnLayout {
        anchors.fill: parent
        visible: !root.view.isEmpty
        spacing: 0

        // The plain list: rows on the view's base colour, edge to edge.
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: palette.base

            ListView {
                id: list
                anchors.fill: parent
                objectName: "historyList"
                clip: true
                focus: true
                // In the Tab chain beside the toolbar's buttons, so the keys
                // always lead back to the rows.
                activeFocusOnTab: true
                model: root.view
                currentIndex: root.view.currentRow
                boundsBehavior: Flickable.StopAtBounds
                // Shown for as long as the rows overflow, not only while
                // scrolling, so a long list looks long.
                ScrollBar.vertical: ScrollBar {
                    objectName: "historyScrollBar"
                    policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
                }
                Accessible.role: Accessible.List
                Accessible.name: root.view.windowTitle

                Keys.onUpPressed: (event) => root.view.moveCurrent(-1, event.modifiers)
                Keys.onDownPressed: (event) => root.view.moveCurrent(1, event.modifiers)

                delegate: HistoryRow {
                    width: ListView.view.width
                    onClicked: (modifiers) => {
                        list.forceActiveFocus()
                        root.view.clickRow(index, modifiers)
                    }
                }
            }

            // The focus ring: where the keys go when the list has them.
            Rectangle {
                objectName: "historyFocusRing"
                anchors.fill: parent
                color: "transparent"
                border.width: 2
                border.color: palette.highlight
                visible: list.activeFocus
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: palette.mid
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 12

            ToolbarButton {
                objectName: "saveButton"
                text: root.view.saveTitle
                symbol: root.view.saveSymbol
                help: root.view.saveHelp
                enabled: root.view.canSave
                onClicked: root.view.pressSave()
            }
            ToolbarButton {
                objectName: "removeButton"
                text: root.view.removeTitle
                symbol: root.view.removeSymbol
                help: root.view.removeHelp
                enabled: root.view.canRemove
                onClicked: root.view.pressRemove()
            }
            Item { Layout.fillWidth: true }
            ToolbarButton {
                objectName: "deleteButton"
                text: root.view.deleteTitle
                symbol: root.view.deleteSymbol
                help: root.view.deleteHelp
                destructive: true
                enabled: root.view.canDelete
                onClicked: root.view.pressDelete()
            }
        }
    }

    ConfirmationDialog {
        objectName: "removeDialog"
        title: root.view.removeDialogTitle
        message: root.view.removeDialogMessage
        confirmTitle: root.view.removeConfirmTitle
        cancelTitle: root.view.cancelTitle
        shown: root.view.showRemoveFromPelloraConfirmation
        onConfirmed: root.view.confirmRemove()
        onCancelled: root.view.cancelRemove()
    }

    ConfirmationDialog {
        objectName: "deleteDialog"
        title: root.view.deleteDialogTitle
        message: root.view.deleteDialogMessage
        confirmTitle: root.view.deleteConfirmTitle
        cancelTitle: root.view.cancelTitle
        shown: root.view.showDeleteConfirmation
        onConfirmed: root.view.confirmDelete()
        onCancelled: root.view.cancelDelete()
    }
}
