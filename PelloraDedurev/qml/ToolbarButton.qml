// A toolbar button: title and symbol, with its help text as tooltip and as
// the accessible description. A destructive one (deleting something) has its
// title and symbol in DestructiveRed, dimmed while disabled.
import QtQuick
import QtQuick.Controls

PushButton {
    id: button
    property string symbol
    property string help
    property bool destructive: false

    DestructiveRed { id: red; background: button.palette.button }
    // The title takes the palette's button text colour.
    Component.onCompleted: if (destructive) palette.buttonText = Qt.binding(() => red.color)

    icon.source: symbol.length > 0 ? "image://symbol/" + symbol + "?color=000000" : ""
    icon.width: 16
    icon.height: 16
    icon.color: !enabled ? palette.disabled.buttonText : destructive ? red.color : palette.buttonText
    display: AbstractButton.TextBesideIcon

    hoverEnabled: true
    ToolTip.visible: hovered && help.length > 0
    ToolTip.delay: 700
    ToolTip.text: help
    Accessible.description: help
}
