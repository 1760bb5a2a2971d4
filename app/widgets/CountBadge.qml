import QtQuick
import Brindamel.Theme
import Brindamel.Widgets

// A count in white on a round pill: the number below 100, "99+" from there. Give `text` instead
// of `count` where the view-model already wrote it.
Rectangle {
    id: badge
    property int count: 0
    property string text: count >= 100 ? "99+" : String(count)
    property color fill: KitColors.blue
    implicitWidth: Math.max(20, label.implicitWidth + 12)
    implicitHeight: 20
    radius: 10
    color: fill
    Text {
        id: label
        objectName: "countText"
        anchors.centerIn: parent
        text: badge.text
        textFormat: Text.PlainText
        color: "white"
        font.pixelSize: 12
        font.weight: Font.DemiBold
    }
}
