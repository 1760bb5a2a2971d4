import QtQuick
import Brindamel.Calls.Widgets

// A large round action of the ringing and ended states, with its label under it.
Item {
    id: action
    property string icon
    property string label
    property color color
    signal tapped()
    width: Math.max(circle.width, caption.implicitWidth)
    height: circle.height + 6 + caption.implicitHeight
    implicitHeight: height

    Rectangle {
        id: circle
        objectName: "actionCircle"
        anchors.horizontalCenter: parent.horizontalCenter
        width: 28 + 36
        height: width
        radius: width / 2
        color: action.color
        CallIcon { anchors.centerIn: parent; role: action.icon; size: 28; color: "white" }
        MouseArea { anchors.fill: parent; onClicked: action.tapped() }
    }
    Text {
        id: caption
        anchors.top: circle.bottom
        anchors.topMargin: 6
        anchors.horizontalCenter: parent.horizontalCenter
        text: action.label
        color: "#A3A3A3"
        font.pointSize: 12
    }
}
