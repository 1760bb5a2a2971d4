import QtQuick
import Brindamel.Theme

// A rounded square holding an icon (by its name in the icon set), the leading element of list rows.
Rectangle {
    id: tile
    property string icon
    property color iconColor: Theme.text
    property color backgroundColor: Theme.raisedSurface
    property real size: 40
    width: size
    height: size
    radius: size / 4
    color: backgroundColor
    Icon {
        anchors.centerIn: parent
        name: tile.icon
        color: tile.iconColor
        size: tile.size * 0.55
    }
}
