import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

HomeSheet {
    id: sheet
    objectName: "newCallSheet"
    readonly property var contactList: home.actions.contactList()
    Text { x: 20; text: "Nova chamada"; color: Theme.text; font.pixelSize: 18; font.bold: true }
    Text { x: 20; text: "Escolha quem você quer chamar"; color: Theme.secondaryText; font.pixelSize: 13 }
    Text {
        objectName: "newCallEmpty"
        x: 20
        topPadding: 12
        visible: sheet.contactList.length === 0
        text: "Nenhum contato cadastrado ainda"
        color: Theme.secondaryText
    }
    Repeater {
        model: sheet.contactList
        Item {
            required property var modelData
            width: sheet.width
            height: 60
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 20
                anchors.rightMargin: 12
                spacing: 12
                Item {
                    width: 40; height: 40
                    Avatar { name: modelData.name; radius: 20 }
                    Rectangle {
                        width: 10; height: 10; radius: 5
                        anchors.right: parent.right; anchors.bottom: parent.bottom
                        color: modelData.online ? "#34D399" : "#A3A3A3"
                    }
                }
                Column {
                    Layout.fillWidth: true
                    Text { text: BidiText.isolate(modelData.name); textFormat: Text.PlainText; color: Theme.text; font.pixelSize: 15 }
                    Text {
                        text: modelData.online ? "Online" : "Offline"
                        color: modelData.online ? "#34D399" : "#A3A3A3"
                        font.pixelSize: 12
                    }
                }
                IconButton {
                    iconName: "call"
                    iconColor: "#34D399"
                    tip: "Chamada de Voz"
                    onClicked: {
                        sheet.close()
                        sheet.home.startCall(modelData.key, sheet.home.callName(modelData.key, modelData.name), "voice")
                    }
                }
            }
        }
    }
}
