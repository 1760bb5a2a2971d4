import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Calls.Widgets

// Lays the active-call bar above its content while a call or voice room runs and no call page
// shows it; without a bar the content has the whole area.
Item {
    id: host
    default property alias content: area.data
    // The bar was tapped: the call's page (or the room's) should come back on the root
    // navigator. The root view routes these, since the pages live above this layer.
    signal reopenCall()
    signal openRoom()

    LiveBarModel { id: bar }

    Rectangle {
        id: strip
        objectName: "liveBar"
        visible: bar.shown
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: visible ? 40 : 0
        color: "#34D399"

        MouseArea {
            anchors.fill: parent
            onClicked: bar.isGroup ? host.openRoom() : host.reopenCall()
        }
        Row {
            anchors.fill: parent
            anchors.leftMargin: 14
            anchors.rightMargin: 8
            spacing: 8
            CallIcon {
                anchors.verticalCenter: parent.verticalCenter
                role: bar.isGroup ? "equaliser" : "phone"
                size: 18
                color: "black"
            }
            Text {
                objectName: "liveBarText"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - x - voltar.width - endButton.width - 2 * parent.spacing
                text: bar.text
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: "black"
                font.pointSize: 13
                font.weight: Font.DemiBold
            }
            Text {
                id: voltar
                anchors.verticalCenter: parent.verticalCenter
                text: "Voltar"
                font.bold: true
                color: "black"
            }
            Rectangle {
                id: endButton
                objectName: "liveBarEnd"
                anchors.verticalCenter: parent.verticalCenter
                width: 18 + 12
                height: width
                radius: width / 2
                color: "#FF5A5F"
                CallIcon { anchors.centerIn: parent; role: "hangup"; size: 18; color: "white" }
                ToolTip.visible: endArea.containsMouse
                ToolTip.text: bar.endLabel
                MouseArea {
                    id: endArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: bar.end()
                }
            }
        }
    }

    Item {
        id: area
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: strip.bottom
        anchors.bottom: parent.bottom
    }
}
