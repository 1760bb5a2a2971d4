import QtQuick
import QtQuick.Controls
import Brindamel.Theme

// A rounded button with a thin border and coloured text.
Button {
    id: button
    property color textColor: Theme.text
    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        color: button.textColor
        font.pixelSize: 14
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 96
        implicitHeight: 40
        radius: 20
        color: button.down ? Theme.raisedSurface : "transparent"
        border.width: 1
        border.color: Theme.border
    }
}
