import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets

// A filled, rounded button: blue to confirm, red when `destructive`.
Button {
    id: button
    property bool destructive: false
    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        color: "white"
        font.pixelSize: 14
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitWidth: 96
        implicitHeight: 40
        radius: 20
        color: button.destructive ? KitColors.red : KitColors.blue
        opacity: !button.enabled ? 0.4 : button.down ? 0.8 : 1
    }
}
