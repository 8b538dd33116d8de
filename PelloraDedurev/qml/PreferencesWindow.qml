// The preferences window: a grouped form of three sections. Every rule lives
// in PreferencesView (`view`); this file lays the form out and binds to it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    required property var view

    // The views' green and red (as SymbolIcon chooses them), readable on the
    // light and the dark palette.
    readonly property bool darkScheme: palette.window.hslLightness < 0.5
    readonly property color systemGreen: darkScheme ? "#4cd964" : "#239a3b"
    readonly property color systemRed: darkScheme ? "#ff5c50" : "#d7261c"
    readonly property color secondaryText: Qt.rgba(palette.windowText.r, palette.windowText.g,
                                                   palette.windowText.b, 0.68)
    readonly property real captionSize: Math.max(7, Qt.application.font.pointSize - 2)
    readonly property int spacing: 8

    title: "Preferences"
    minimumWidth: Math.max(view.minimumWidth, form.implicitWidth + 2 * spacing)
    minimumHeight: Math.max(view.minimumHeight, form.implicitHeight + 2 * spacing)
    width: minimumWidth
    height: minimumHeight
    color: palette.window

    CloseShortcut {
        window: window
        enabled: window.view.closesOnKeys
    }

    // A section of the grouped form: its title above a rounded group.
    component FormSection: ColumnLayout {
        id: section
        property string title
        default property alias rows: group.data
        Layout.fillWidth: true
        spacing: 4

        SectionHeading { text: section.title }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: group.implicitHeight + 20
            radius: 6
            color: palette.base
            border.color: Qt.rgba(palette.mid.r, palette.mid.g, palette.mid.b, 0.6)
            ColumnLayout {
                id: group
                anchors.fill: parent
                anchors.margins: 10
                spacing: 6
            }
        }
    }

    component Caption: Label {
        Layout.fillWidth: true
        color: window.secondaryText
        font.pointSize: window.captionSize
        wrapMode: Text.WordWrap
    }

    // From the top down; a window taller than the form keeps its spare room below.
    ColumnLayout {
        id: form
        anchors.top: parent.top
        anchors.topMargin: window.spacing
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.max(implicitWidth, window.width - 2 * window.spacing)
        spacing: 14

        FormSection {
            title: "Dictation Hotkey"

            RowLayout {
                spacing: window.spacing
                Label {
                    text: "Custom hotkey:"
                    color: palette.text
                    Layout.alignment: Qt.AlignTop
                    topPadding: 6
                }
                ShortcutRecorderField {
                    recorder: window.view.hotkeyRecorder
                    accessibleName: "Custom hotkey:"
                    reasonColor: window.systemRed
                    Layout.fillWidth: true
                }
            }
            Caption { text: "Default: Hold right-Super (always active)" }
        }

        FormSection {
            title: "Text Cleanup"

            Switch {
                objectName: "textCleanupSwitch"
                text: "Clean up transcripts"
                checked: window.view.textCleanupEnabled
                onToggled: window.view.textCleanupEnabled = checked
            }
            Caption { text: "Removes filler words and fixes punctuation using a local AI model." }
        }

        FormSection {
            title: "Pellora Account"

            // One of the three states; the others do not exist meanwhile.
            Loader {
                objectName: "accountSection"
                Layout.fillWidth: true
                sourceComponent: window.view.accountState === "connected" ? connectedState
                               : window.view.accountState === "verifying" ? verifyingState
                               : keyEntryState
            }
        }
    }

    Component {
        id: connectedState
        ColumnLayout {
            spacing: 6
            RowLayout {
                spacing: 6
                SymbolImage { name: "checkmark.circle.fill"; color: window.systemGreen; size: 16 }
                Label {
                    objectName: "connectedLabel"
                    text: window.view.connectedLabel
                    color: window.systemGreen
                }
            }
            DestructiveButton {
                objectName: "disconnectButton"
                text: "Disconnect Account"
                onClicked: window.view.requestDisconnect()
            }
            Switch {
                objectName: "autoSaveSwitch"
                text: "Auto-save dictations to Pellora"
                checked: window.view.autoSaveToPellora
                onToggled: window.view.autoSaveToPellora = checked
            }
            Caption {
                text: "When enabled, each dictation is automatically saved as a Pellora note after text injection."
            }
        }
    }

    Component {
        id: verifyingState
        RowLayout {
            spacing: window.spacing
            BusyIndicator {
                running: true
                implicitWidth: 18
                implicitHeight: 18
                padding: 0
                Accessible.name: "Verifying..."
            }
            // The indicator beside it carries the same words.
            Label {
                text: "Verifying..."
                color: window.secondaryText
                Accessible.ignored: true
            }
            Item { Layout.fillWidth: true }
        }
    }

    Component {
        id: keyEntryState
        ColumnLayout {
            spacing: 4
            RowLayout {
                spacing: window.spacing
                TextField {
                    id: keyField
                    objectName: "apiKeyField"
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                    placeholderText: window.view.apiKeyPlaceholder
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    text: window.view.apiKeyInput
                    onTextEdited: window.view.apiKeyInput = text
                    // Return in the field does nothing: only the button validates.
                }
                // Absent, not disabled, while there is no key or one is being checked.
                Loader {
                    active: window.view.showsValidateButton
                    visible: active
                    sourceComponent: ToolButton {
                        objectName: "validateButton"
                        flat: true
                        padding: 2
                        contentItem: SymbolImage { name: "checkmark.circle.fill"; color: window.systemGreen; size: 18 }
                        ToolTip.visible: hovered
                        ToolTip.text: "Validate and save API key"
                        Accessible.name: "Validate and save API key"
                        onClicked: window.view.validateAndSaveKey()
                    }
                }
            }
            Loader {
                active: window.view.hasConnectionError
                visible: active
                Layout.fillWidth: true
                sourceComponent: Label {
                    objectName: "connectionError"
                    text: window.view.connectionError
                    color: window.systemRed
                    font.pointSize: window.captionSize
                    wrapMode: Text.WordWrap
                }
            }
        }
    }

    // The disconnect confirmation, over the whole form.
    Dialog {
        id: disconnectAlert
        objectName: "disconnectAlert"
        title: "Disconnect from Pellora?"
        modal: true
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 340)
        visible: window.view.showDisconnectAlert
        closePolicy: Popup.CloseOnEscape
        onClosed: window.view.cancelDisconnect()

        Label {
            width: parent.width
            text: "Dictations will no longer be saved to Pellora."
            wrapMode: Text.WordWrap
        }

        // In this order, whatever the desktop's usual button order is.
        footer: RowLayout {
            spacing: window.spacing
            Item { Layout.fillWidth: true }
            DestructiveButton {
                objectName: "confirmDisconnect"
                text: "Disconnect Account"
                Layout.bottomMargin: 12
                onClicked: window.view.confirmDisconnect()
            }
            PushButton {
                objectName: "cancelDisconnect"
                text: "Cancel"
                Layout.rightMargin: 12
                Layout.bottomMargin: 12
                onClicked: window.view.cancelDisconnect()
            }
        }
    }
}
