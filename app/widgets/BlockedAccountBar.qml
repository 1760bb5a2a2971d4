import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// Below the chat of a blocked account: unblocking takes one tap, without confirmation.
Rectangle {
    id: bar
    objectName: "blockedAccountBar"
    property string accountKey

    implicitHeight: row.implicitHeight + 16
    color: Theme.surface

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 10
        Icon { name: "block"; color: KitColors.red; size: 18 }
        Text {
            Layout.fillWidth: true
            text: "Você bloqueou esta pessoa."
            color: Theme.text
            font.pixelSize: 14
        }
        TextButton {
            objectName: "unblockButton"
            text: "Desbloquear"
            textColor: KitColors.blue
            onClicked: AccountBars.unblock(bar.accountKey)
        }
    }
}
