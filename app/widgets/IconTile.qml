import QtQuick
import Brindamel.Theme

// A rounded square holding an icon glyph, the leading element of list rows.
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
    Text {
        anchors.centerIn: parent
        text: tile.icon
        color: tile.iconColor
        font.pixelSize: tile.size * 0.5
    }
}
