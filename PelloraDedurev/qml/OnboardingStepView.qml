// One permission step: icon, title, description and the area of its state.
// Every rule is the C++ OnboardingStepView's; this file lays out and binds.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: stepView
    required property var step
    // Semantic colours from the window, readable on light and dark palettes.
    required property color green
    required property color greenSymbol
    required property color orange
    required property color accentSymbol
    required property color secondaryText

    spacing: 20

    SymbolImage {
        objectName: "stepSymbol"
        Layout.alignment: Qt.AlignHCenter
        name: stepView.step.iconName
        size: 48
        color: stepView.step.stepState === "granted" ? stepView.greenSymbol : stepView.accentSymbol
        scale: stepView.step.showCheckmark ? 1.2 : 1.0
        Behavior on scale {
            NumberAnimation { duration: 300; easing.type: Easing.InOutQuad }
        }
    }

    SectionHeading {
        Layout.alignment: Qt.AlignHCenter
        text: stepView.step.title
        font.pixelSize: 22
    }

    Label {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        text: stepView.step.description
        font.pixelSize: 13
        color: stepView.secondaryText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }

    Item {
        Layout.preferredHeight: 8
        Layout.fillWidth: true
    }

    // The state area: only the current state's items exist, so assistive
    // technology never finds the hidden ones.
    Loader {
        Layout.fillWidth: true
        sourceComponent: ({ waiting: waitingArea, polling: pollingArea, granted: grantedArea,
                            denied: deniedArea })[stepView.step.stepState]
    }

    Component {
        id: waitingArea
        Item {
            implicitHeight: grant.implicitHeight
            ProminentButton {
                id: grant
                objectName: "grantButton"
                anchors.horizontalCenter: parent.horizontalCenter
                text: stepView.step.grantButtonText
                onClicked: stepView.step.requestPermission()
            }
        }
    }

    Component {
        id: pollingArea
        ColumnLayout {
            spacing: 12
            BusyIndicator {
                Layout.alignment: Qt.AlignHCenter
                running: true
                Accessible.name: stepView.step.waitingText
            }
            // The indicator above carries the same words.
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: stepView.step.waitingText
                font.pixelSize: 12
                color: stepView.secondaryText
                Accessible.ignored: true
            }
        }
    }

    Component {
        id: grantedArea
        Label {
            text: stepView.step.grantedText
            font.pixelSize: 12
            color: stepView.green
            horizontalAlignment: Text.AlignHCenter
        }
    }

    Component {
        id: deniedArea
        ColumnLayout {
            spacing: 12
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: stepView.step.deniedText
                font.pixelSize: 12
                color: stepView.orange
            }
            ProminentButton {
                objectName: "openSettingsButton"
                Layout.alignment: Qt.AlignHCenter
                text: stepView.step.openSettingsText
                onClicked: stepView.step.openSystemSettings()
            }
            Label {
                Layout.fillWidth: true
                text: stepView.step.instruction
                font.pixelSize: 10
                color: stepView.secondaryText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            PushButton {
                objectName: "restartButton"
                Layout.alignment: Qt.AlignHCenter
                visible: stepView.step.offersRestart
                Accessible.ignored: !visible
                text: stepView.step.restartText
                onClicked: stepView.step.restartApp()
            }
            // Why it is refused, when another program holds the hotkey's key.
            Label {
                objectName: "hotkeyHeldElsewhere"
                Layout.fillWidth: true
                visible: stepView.step.hotkeyHeldElsewhere
                Accessible.ignored: !visible
                text: stepView.step.hotkeyHeldElsewhereText
                font.pixelSize: 10
                color: stepView.secondaryText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
        }
    }
}
