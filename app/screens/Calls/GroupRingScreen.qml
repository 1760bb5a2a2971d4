import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Calls.Widgets

// A member rings this account into a group's voice room: "Recusar" or "Entrar".
Page {
    id: page
    objectName: "groupRingScreen"
    property string caller
    property string ringId
    property string groupId
    property bool autoAccept: false
    property string message
    property bool done: false
    // "Entrar" answered: the room of `groupId` should be joined from the root navigator.
    signal enterRoom(string groupId)
    background: Rectangle { color: Theme.windowBackground }
    focus: true

    Keys.onEscapePressed: function(event) { event.accepted = true }
    Keys.onBackPressed: function(event) { event.accepted = true }

    function close() {
        const view = page.StackView.view
        if (view && view.depth > 1 && view.currentItem === page) view.pop()
    }
    function answer(accept) {
        if (done) return
        done = true
        const joined = CallSession.answerGroupRing(accept)
        close()
        if (accept && joined.length > 0) page.enterRoom(joined)
    }
    function finish(text) {
        if (done && text.length === 0) return
        done = true
        message = text
        if (text.length > 0) closeTimer.start(); else close()
    }
    Timer { id: closeTimer; interval: 1200; onTriggered: page.close() }

    Component.onCompleted: if (autoAccept) Qt.callLater(function() { page.answer(true) })
    Connections {
        target: CallSession
        function onChanged() {
            if (page.done) return
            if (CallSession.pendingCallId === page.ringId) {
                if (CallSession.pendingAutoAccept) page.answer(true)
                return
            }
            page.finish("")
        }
    }
    Connections {
        target: CallSession
        function onCallHungUp(id) { if (id === page.ringId) page.finish("Chamada encerrada") }
    }

    Column {
        anchors.fill: parent
        anchors.topMargin: 24
        spacing: 0
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            CallIcon { role: "lock"; size: 12; color: "#34D399" }
            Text { text: "Cifrada de ponta a ponta"; color: "#A3A3A3"; font.pointSize: 9 }
        }
        Item { width: 1; height: (page.height - 420) / 2 }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 128; height: 128; radius: 64
            color: AppColors.avatarFor(CallSession.groupName(page.groupId))
            CallIcon { anchors.centerIn: parent; role: "headset"; size: 56; color: "white" }
        }
        Item { width: 1; height: 20 }
        Text {
            objectName: "ringGroupName"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, page.width - 48)
            text: CallSession.groupName(page.groupId)
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: "white"
            font.pointSize: 20
            font.bold: true
        }
        Item { width: 1; height: 6 }
        Text {
            objectName: "ringLine"
            anchors.horizontalCenter: parent.horizontalCenter
            width: page.width - 48
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: page.message.length > 0 ? page.message
                  : CallSession.peerName(page.caller) + " está chamando você para a sala de voz"
            textFormat: Text.PlainText
            color: "#A3A3A3"
        }
        Item { width: 1; height: (page.height - 420) / 2 }
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: page.width
            height: 120
            Row {
                visible: page.message.length === 0
                anchors.centerIn: parent
                spacing: page.width / 4
                CallActionButton {
                    objectName: "ringDecline"
                    icon: "hangup"; label: "Recusar"; color: "#FF5A5F"
                    onTapped: page.answer(false)
                }
                CallActionButton {
                    objectName: "ringEnter"
                    icon: "headset"; label: "Entrar"; color: "#34D399"
                    onTapped: page.answer(true)
                }
            }
        }
    }
}
