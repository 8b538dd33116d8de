// The title of a section or step, read out by a screen reader as a heading
// (QuickAccessible gives it that role: Qt Quick 6.4 reports every label as
// plain text). Example: SectionHeading { text: "Text Cleanup" }
import QtQuick
import QtQuick.Controls

Label {
    readonly property bool accessibleHeading: true
    font.bold: true
}
