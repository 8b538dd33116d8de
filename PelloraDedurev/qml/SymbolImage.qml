// One of the application's symbols, tinted, square. Example:
//   SymbolImage { name: "checkmark.circle.fill"; color: "green"; size: 16 }
// `color` defaults to the palette's text colour, so it follows light and dark.
import QtQuick

Image {
    id: symbol
    property string name
    property color color: palette.windowText
    property int size: 16

    // The hex form without "#" ("aarrggbb" keeps the alpha).
    function hexOf(c) { return c.toString().substring(1) }

    width: size
    height: size
    sourceSize: Qt.size(size, size)
    fillMode: Image.PreserveAspectFit
    source: name.length > 0 ? "image://symbol/" + name + "?color=" + hexOf(color) : ""
    smooth: true
    Accessible.ignored: true
}
