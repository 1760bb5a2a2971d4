import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Widgets

// A list row in the danger colour, for destructive entries.
ItemDelegate {
    id: tile
    property string icon
    property string label
    signal tapped()
    onClicked: tile.tapped()
    contentItem: RowLayout {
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
}
