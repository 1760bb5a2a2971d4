import QtQuick
import Brindamel.Calls.Widgets

// A control of the call: a round button with its label under it.
Item {
    id: button
    property string icon
    property string label
    property bool toggled: false
    property bool danger: false
    signal tapped()
    width: Math.max(circle.width, caption.implicitWidth)
    height: circle.height + 4 + caption.implicitHeight
    opacity: enabled ? 1 : 0.4

    Rectangle {
        id: circle
        objectName: "buttonCircle"
        anchors.horizontalCenter: parent.horizontalCenter
        width: 24 + 28
        height: width
        radius: width / 2
        color: button.danger ? "#FF5A5F" : button.toggled ? "white" : "#242424"
        CallIcon {
            anchors.centerIn: parent
            role: button.icon
            size: 24
            color: button.toggled && !button.danger ? "#151515" : "white"
        }
        MouseArea {
            anchors.fill: parent
            enabled: button.enabled
            onClicked: button.tapped()
        }
    }
    Text {
        id: caption
        anchors.top: circle.bottom
        anchors.topMargin: 4
        anchors.horizontalCenter: parent.horizontalCenter
        text: button.label
        color: "#A3A3A3"
        font.pointSize: 11
    }
}
