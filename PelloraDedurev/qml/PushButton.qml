// A push button. Assistive technology presses it as a click (QuickAccessible
// answers the press action; a greyed-out button is reported not enabled and
// ignores it). Every push button of the application is one of these or built
// on one. Example: PushButton { text: "Cancel"; onClicked: ... }
import QtQuick
import QtQuick.Controls

Button {
}
