// A push button that assistive technology can press. Qt Quick 6.4's buttons
// list the press action over AT-SPI but do nothing when a screen reader runs
// it; here it is answered as a click. Every push button of the application is
// one of these or built on one (the flat tool buttons and the switches answer
// their actions the same way in place). Example: PushButton { text: "Cancel"; onClicked: ... }
import QtQuick
import QtQuick.Controls

Button {
    Accessible.onPressAction: if (enabled) clicked()
}
