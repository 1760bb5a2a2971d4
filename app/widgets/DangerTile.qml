import QtQuick
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// A list row in the danger colour, for destructive entries.
Rectangle {
    id: tile
    property string icon
    property string label
    signal tapped()

    implicitWidth: row.implicitWidth + 32
    implicitHeight: 56
    color: hover.hovered ? Theme.raisedSurface : "transparent"

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 14
        IconTile { icon: tile.icon; iconColor: KitColors.red }
        Text {
            Layout.fillWidth: true
            text: tile.label
            textFormat: Text.PlainText
            color: KitColors.red
            font.pixelSize: 15
        }
    }
    HoverHandler { id: hover }
    TapHandler { onTapped: tile.tapped() }
}
