// The emphasised action of a view: a large button filled with the desktop's
// accent colour. Example: ProminentButton { text: "Get Started"; onClicked: ... }
import QtQuick
import QtQuick.Controls

PushButton {
    SystemPalette { id: desktop; colorGroup: SystemPalette.Active }
    palette.button: readableFill(desktop.highlight, desktop.highlightedText)
    palette.buttonText: desktop.highlightedText
    font.pixelSize: 14
    topPadding: 8
    bottomPadding: 8
    leftPadding: 20
    rightPadding: 20

    // The style fills a button with a gradient up to about half again as light
    // than its colour (more while hovered): the accent is moved away from the
    // label's colour until the label reads at 4.5:1 on the lightest part.
    function luminance(c) {
        const lin = v => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
        return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
    }
    function contrast(a, b) {
        const la = luminance(a), lb = luminance(b);
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
    }
    function readableFill(fill, label) {
        const lightLabel = luminance(label) > 0.5;
        let c = fill;
        for (let i = 0; i < 60; ++i) {
            if (contrast(lightLabel ? Qt.lighter(c, 1.6) : c, label) >= 4.5)
                break;
            c = lightLabel ? Qt.darker(c, 1.05) : Qt.lighter(c, 1.05);
        }
        return c;
    }
}
