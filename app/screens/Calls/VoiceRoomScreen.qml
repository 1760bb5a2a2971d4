import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Calls.Widgets
import Brindamel.Screens.Calls

// The page of a group's voice room. It shows the call that was live when it opened, for its
// whole life; it holds the UI attachment taken by the route that opened it.
Page {
    id: page
    objectName: "voiceRoomScreen"
    background: Rectangle { color: Theme.windowBackground }
    focus: true
    readonly property alias viewModel: vm
    readonly property string groupId: CallSession.activeKey.startsWith("group_")
                                      ? CallSession.activeKey.substring(6) : ""

    VoiceRoomViewModel {
        id: vm
        onNotice: function(text) { SnackBars.show(text) }
        onChanged: if (vm.call && vm.ended) page.close()
    }
    Component.onCompleted: {
        vm.call = CallSession.hasLiveCall ? CallSession.activeCall : null
        if (!vm.call) Qt.callLater(page.close)
    }
    Component.onDestruction: CallSession.detachUi()

    function close() {
        const view = page.StackView.view
        if (view && view.depth > 1 && view.currentItem === page) view.pop()
    }
    Keys.onEscapePressed: page.close()

    header: ToolBar {
        background: Rectangle { color: Theme.windowBackground }
        height: 64
        ToolButton {
            objectName: "minimiseButton"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            contentItem: CallIcon { role: "minimise"; size: 20; color: "white" }
            ToolTip.visible: hovered
            ToolTip.text: "Minimizar"
            onClicked: page.close()
        }
        Column {
            anchors.left: parent.left
            anchors.leftMargin: 56
            anchors.right: ringButton.left
            anchors.verticalCenter: parent.verticalCenter
            Text {
                objectName: "roomTitle"
                width: parent.width
                text: vm.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: "white"
                font.pointSize: 16
                font.bold: true
            }
            Row {
                spacing: 4
                CallIcon { role: "lock"; size: 10; color: "#34D399" }
                Text {
                    objectName: "roomStatus"
                    text: vm.statusLine
                    color: "#A3A3A3"
                    font.pointSize: 12
                }
            }
        }
        ToolButton {
            id: ringButton
            objectName: "ringButton"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            contentItem: CallIcon { role: "addPerson"; size: 20; color: "white" }
            ToolTip.visible: hovered
            ToolTip.text: "Chamar pessoas"
            onClicked: page.showRingSheet()
        }
    }

    function showRingSheet() {
        if (page.groupId.length === 0) return
        const entries = vm.ringSheet(page.groupId)
        if (entries.length === 0) {
            SnackBars.show("Todos do grupo já estão na sala.")
            return
        }
        ringSheet.show(entries)
    }

    CallStage {
        id: stage
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: controls.top
        anchors.margins: 8
        call: vm.call
    }
    CallControls {
        id: controls
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 20
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 32
        call: vm.call
        hangupLabel: "Sair"
        onHangup: CallSession.endActive(function() { page.close() })
    }

    RingSheet {
        id: ringSheet
        onChosen: function(accounts) {
            if (accounts.length > 0) vm.ring(page.groupId, accounts)
        }
    }
}
