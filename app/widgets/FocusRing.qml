import QtQuick
import Brindamel.Theme

// The ring round the item that has the keyboard focus, drawn over its parent. Controls show it
// only for focus taken by the keyboard (Tab), other items whenever they hold the active focus.
Rectangle {
    property Item target: parent
    anchors.fill: target
    anchors.margins: -2
    z: 100
    radius: 8
    color: "transparent"
    border.width: 2
    border.color: Theme.accent
    visible: target !== null && (target.visualFocus !== undefined ? target.visualFocus : target.activeFocus)
}
