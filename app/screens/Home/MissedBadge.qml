import QtQuick
import Brindamel.Screens.Home

// A red count badge; nothing while the text is empty.
Rectangle {
    id: badge
    property string text
    visible: text.length > 0
    height: 16
    width: Math.max(16, label.implicitWidth + 8)
    radius: 8
    color: "#FF5A5F"
    Text {
        id: label
        anchors.centerIn: parent
        text: badge.text
        color: "white"
        font.pixelSize: 10
        font.bold: true
    }
}
