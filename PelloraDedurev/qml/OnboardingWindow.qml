// The onboarding window: heading, step counter, and one step at a time (or the
// completion view) midway between the header and the bottom. Every rule is the
// C++ OnboardingWindow's (`view`); this file lays out and binds.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Window {
    id: window
    required property var view

    // The view's colours for this palette, each readable on the window (light
    // and dark); recomputed when the palette changes.
    readonly property var colours: view.colours(palette.window, palette.windowText, palette.placeholderText,
                                                palette.highlight)
    readonly property color green: colours.greenText
    readonly property color greenSymbol: colours.greenSymbol
    readonly property color orange: colours.orangeText
    readonly property color accentSymbol: colours.accentSymbol
    readonly property color secondaryText: colours.secondaryText

    // From the first show: no close and no minimise button.
    flags: view.windowFlags
    title: view.title
    width: view.fixedWidth
    height: view.fixedHeight
    minimumWidth: view.fixedWidth
    maximumWidth: view.fixedWidth
    minimumHeight: view.fixedHeight
    maximumHeight: view.fixedHeight
    color: palette.window

    onVisibleChanged: visible ? view.appeared() : view.disappeared()

    // Without a frame from the window manager, a thin edge of its own.
    Rectangle {
        anchors.fill: parent
        visible: window.view.drawsOwnBorder
        color: "transparent"
        border.color: palette.mid
        border.width: 1
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 32
        spacing: 24

        SectionHeading {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            text: window.view.heading
            font.pixelSize: 28
        }

        Label {
            objectName: "stepCounter"
            Layout.alignment: Qt.AlignHCenter
            text: window.view.stepCounterText
            // Goes with the completion view's fade, or at once when not animated.
            opacity: window.view.showingCompletion ? 0 : 1
            visible: opacity > 0
            // Hidden, it is not read out either (Qt Quick lists hidden items).
            Accessible.ignored: !visible
            Behavior on opacity {
                enabled: window.view.animated
                NumberAnimation { duration: window.view.transitionMilliseconds; easing.type: Easing.InOutQuad }
            }
            font.pixelSize: 10
            color: window.secondaryText
        }

        Item { Layout.fillHeight: true }

        // The content. A change comes in with a 0.3 s ease-in-out fade when the
        // view says it is animated, at once otherwise.
        Item {
            id: content
            Layout.fillWidth: true
            implicitHeight: completionLoader.item ? completionLoader.item.implicitHeight
                                                  : (stepLoader.item ? stepLoader.item.implicitHeight : 0)

            Loader {
                id: stepLoader
                width: parent.width
                active: window.view.step !== null
                sourceComponent: OnboardingStepView {
                    step: window.view.step
                    green: window.green
                    greenSymbol: window.greenSymbol
                    orange: window.orange
                    accentSymbol: window.accentSymbol
                    secondaryText: window.secondaryText
                }
            }

            // Made only when shown, so assistive technology never finds it hidden.
            Loader {
                id: completionLoader
                width: parent.width
                active: window.view.showingCompletion
                sourceComponent: completion
            }
            Component {
                id: completion
                ColumnLayout {
                    spacing: 16
                    SymbolImage {
                        objectName: "completionSymbol"
                        Layout.alignment: Qt.AlignHCenter
                        name: "checkmark.circle.fill"
                        size: 64
                        color: window.greenSymbol
                    }
                    SectionHeading {
                        Layout.alignment: Qt.AlignHCenter
                        text: window.view.completionTitle
                        font.pixelSize: 22
                    }
                    Label {
                        Layout.fillWidth: true
                        text: window.view.completionMessage
                        font.pixelSize: 13
                        color: window.secondaryText
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                    }
                    ProminentButton {
                        objectName: "getStartedButton"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 8
                        text: window.view.getStartedText
                        onClicked: window.view.completeOnboarding()
                    }
                }
            }

            NumberAnimation {
                id: fadeIn
                target: content
                property: "opacity"
                from: 0
                to: 1
                duration: window.view.transitionMilliseconds
                easing.type: Easing.InOutQuad
            }
            Connections {
                target: window.view
                function onContentChanged() {
                    if (window.view.animated)
                        fadeIn.restart()
                }
            }
        }

        Item { Layout.fillHeight: true }
    }
}
