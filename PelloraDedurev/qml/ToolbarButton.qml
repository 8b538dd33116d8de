// A toolbar button: title and symbol, with its help text as tooltip and as
// the accessible description.
import QtQuick
import QtQuick.Controls

PushButton {
    id: button
    property string symbol
    property string help

    icon.source: symbol.length > 0 ? "image://symbol/" + symbol + "?color=000000" : ""
    icon.width: 16
    icon.height: 16
    icon.color: enabled ? palette.buttonText : palette.disabled.buttonText
    display: AbstractButton.TextBesideIcon

    hoverEnabled: true
    ToolTip.visible: hovered && help.length > 0
    ToolTip.delay: 700
    ToolTip.text: help
    Accessible.description: help
}
