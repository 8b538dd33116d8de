// The red of a destructive action's label, chosen against the button's own
// colour so that it reads at 4.5:1 or better on light and dark buttons alike.
// Example: DestructiveRed { id: red; background: control.palette.button }
import QtQuick

QtObject {
    required property color background
    readonly property color color: background.hslLightness < 0.5 ? "#ff8f87" : "#c5221f"
}
