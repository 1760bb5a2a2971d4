import QtQuick
import Qt5Compat.GraphicalEffects
import Brindamel.Calls.Widgets

// Radio mode's talk button: hold it, or hold the space bar while it has the focus.
Item {
    id: ptt
    objectName: "pushToTalkButton"
    property QtObject call: null
    width: 112
    height: 112
    focus: true
    Accessible.name: "radio"

    CallHandle {
        id: handle
        call: ptt.call
    }
    readonly property bool talking: handle.talking

    Component.onCompleted: forceActiveFocus()
    Component.onDestruction: {
        // A talk held while the button goes away must not stay on; the release runs after
        // the frame, when the handle is gone, so it goes through the call itself.
        const call = ptt.call
        if (call) Qt.callLater(function() { CallSession.releaseTalk(call) })
    }

    Keys.onPressed: function(event) {
        if (event.key !== Qt.Key_Space) return
        event.accepted = true
        if (!event.isAutoRepeat) handle.pushToTalk(true)
    }
    Keys.onReleased: function(event) {
        if (event.key !== Qt.Key_Space) return
        event.accepted = true
        if (!event.isAutoRepeat) handle.pushToTalk(false)
    }

    RectangularGlow {
        anchors.fill: circle
        visible: ptt.talking
        glowRadius: 24
        spread: 0.1
        color: Qt.rgba(0x34 / 255, 0xD3 / 255, 0x99 / 255, 0.5)
        cornerRadius: circle.radius + glowRadius
    }
    Rectangle {
        id: circle
        objectName: "talkCircle"
        anchors.fill: parent
        radius: width / 2
        color: ptt.talking ? "#34D399" : "#3D8BFF"
        Behavior on color { ColorAnimation { duration: 120 } }
        Column {
            anchors.centerIn: parent
            spacing: 2
            CallIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                role: ptt.talking ? "mic" : "micOutline"
                size: 40
                color: "white"
            }
            Text {
                objectName: "talkText"
                anchors.horizontalCenter: parent.horizontalCenter
                text: ptt.talking ? "Falando" : "Segure"
                color: "white"
                font.bold: true
            }
        }
        MouseArea {
            anchors.fill: parent
            onPressed: handle.pushToTalk(true)
            onReleased: handle.pushToTalk(false)
            onCanceled: handle.pushToTalk(false)
        }
    }
}
