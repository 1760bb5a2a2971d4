import QtQuick
import Brindamel.Calls.Widgets

// Who is in a group's voice room, at the top of its chat; a tap joins or opens the room.
Item {
    id: strip
    objectName: "groupVoiceStrip"
    property string groupId
    // The room should be joined or opened; the chat routes it (the pages live above this layer).
    signal joinRequested(string groupId)
    implicitHeight: model.shown ? row.implicitHeight + 16 : 0
    height: implicitHeight
    visible: model.shown

    GroupVoiceStripModel {
        id: model
        groupId: strip.groupId
    }

    Rectangle {
        anchors.fill: parent
        color: "#1F3D8BFF"
    }
    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 10
        CallIcon { role: "equaliser"; size: 20; color: "#3D8BFF"; anchors.verticalCenter: parent.verticalCenter }
        Text {
            objectName: "stripText"
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - x - action.width - row.spacing
            text: model.text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: "white"
            font.pointSize: 13
        }
        Text {
            id: action
            objectName: "stripAction"
            anchors.verticalCenter: parent.verticalCenter
            text: model.inRoom ? "Abrir" : "Entrar"
            font.bold: true
            color: "#3D8BFF"
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: strip.joinRequested(strip.groupId)
    }
}
