// The emphasised action of a view: a large button filled with the desktop's
// accent colour. Example: ProminentButton { text: "Get Started"; onClicked: ... }
import QtQuick
import QtQuick.Controls

PushButton {
    SystemPalette { id: desktop; colorGroup: SystemPalette.Active }
    palette.button: desktop.highlight
    palette.buttonText: desktop.highlightedText
    font.pixelSize: 14
    topPadding: 8
    bottomPadding: 8
    leftPadding: 20
    rightPadding: 20
}
