import QtQuick
import Brindamel.Widgets

// A small tinted badge beside a name ("Criador", "Admin").
Rectangle {
    id: badge
    property string label
    property color tint: KitColors.blue
    implicitWidth: text.implicitWidth + 12
    implicitHeight: 18
    radius: 6
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.16)
    Text {
        id: text
        anchors.centerIn: parent
        text: badge.label
        textFormat: Text.PlainText
        color: badge.tint
        font.pixelSize: 11
        font.weight: Font.DemiBold
    }
}
