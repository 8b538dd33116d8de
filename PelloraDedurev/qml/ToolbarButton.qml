// A toolbar button: title and symbol, with its help text as tooltip and as
// the accessible description. A destructive one (deleting something) has its
// title and symbol in DestructiveRed, dimmed while disabled.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl

PushButton {
    id: button
    property string symbol
    property string help
    property bool destructive: false

    DestructiveRed { id: red; background: button.palette.button }
    readonly property color labelColor: !destructive ? palette.buttonText
                                        : enabled ? red.color : Qt.rgba(red.color.r, red.color.g, red.color.b, 0.5)

    icon.source: symbol.length > 0 ? "image://symbol/" + symbol + "?color=000000" : ""
    icon.width: 16
    icon.height: 16
    icon.color: labelColor
    display: AbstractButton.TextBesideIcon

    // The style's label, in the button's label colour.
    contentItem: IconLabel {
        spacing: button.spacing
        mirrored: button.mirrored
        display: button.display
        icon: button.icon
        text: button.text
        font: button.font
        color: button.labelColor
    }

    hoverEnabled: true
    ToolTip.visible: hovered && help.length > 0
    ToolTip.delay: 700
    ToolTip.text: help
    Accessible.description: help
}
