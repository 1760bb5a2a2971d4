import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Calls.Widgets
import Brindamel.Screens.Calls

// The page of a one-to-one call: placing it, ringing, the call itself and its end.
Page {
    id: page
    objectName: "callScreen"
    // The one-to-one conversation: its key, its title and the account called.
    property string conversationId
    property string conversationName
    property string peer
    property bool isVideo: false
    property bool incoming: false
    property bool autoAccept: false
    property string callId
    property bool reattach: false
    readonly property alias viewModel: vm

    background: Rectangle { color: Theme.windowBackground }
    focus: true

    CallScreenViewModel {
        id: vm
        conversationName: page.conversationName
        peer: page.peer
        video: page.isVideo
        incoming: page.incoming
        autoAccept: page.autoAccept
        callId: page.callId
        reattach: page.reattach
        onCloseRequested: page.close()
    }
    Component.onCompleted: vm.begin()

    // Leaves the navigator; refused when this page is the only one.
    function close() {
        const view = page.StackView.view
        if (view && view.depth > 1 && view.currentItem === page) view.pop()
    }
    Keys.onEscapePressed: function(event) {
        event.accepted = true
        if (vm.backAllowed) page.close()
    }
    Keys.onBackPressed: function(event) {
        event.accepted = true
        if (vm.backAllowed) page.close()
    }

    CallHeader {
        id: header
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        title: page.conversationName
        status: vm.statusText
        live: vm.live
        canMinimise: vm.phase === CallScreenViewModel.Active
        onMinimise: page.close()
    }

    Item {
        id: body
        anchors.top: header.bottom
        anchors.bottom: controlsArea.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 8

        // Made in the background: the stage, its tiles and their pictures took the window for
        // seconds when the call came in, while the avatar could just as well stay a moment longer.
        Loader {
            id: stageLoader
            anchors.fill: parent
            active: vm.showStage
            asynchronous: true
            sourceComponent: CallStage {
                call: vm.call
                title: page.conversationName
            }
        }
        BigAvatar {
            anchors.centerIn: parent
            visible: !vm.showStage || stageLoader.status !== Loader.Ready
            name: page.conversationName
            pulsing: vm.pulsing
        }
    }

    Item {
        id: controlsArea
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        height: vm.phase === CallScreenViewModel.Ended ? 72 : loader.implicitHeight

        Loader {
            id: loader
            anchors.horizontalCenter: parent.horizontalCenter
            width: parent.width - 32
            sourceComponent: vm.phase === CallScreenViewModel.Ringing ? ringingControls
                           : vm.phase === CallScreenViewModel.Ended ? null
                           : !vm.callAttached ? cancelControl
                           : callControls
        }
    }

    Component {
        id: ringingControls
        Row {
            objectName: "ringingControls"
            readonly property int count: page.isVideo ? 3 : 2
            spacing: Math.max(24, (width - count * 80) / (count + 1))
            leftPadding: spacing
            CallActionButton {
                objectName: "declineButton"
                icon: "hangup"
                label: "Recusar"
                color: "#FF5A5F"
                onTapped: vm.hangup()
            }
            CallActionButton {
                objectName: "voiceOnlyButton"
                visible: page.isVideo
                icon: "phone"
                label: "Só voz"
                color: "#242424"
                onTapped: vm.answer(false)
            }
            CallActionButton {
                objectName: "answerButton"
                icon: page.isVideo ? "camera" : "phone"
                label: "Atender"
                color: "#34D399"
                onTapped: vm.answer(page.isVideo)
            }
        }
    }
    Component {
        id: cancelControl
        Item {
            implicitHeight: cancel.height
            CallActionButton {
                id: cancel
                objectName: "cancelButton"
                anchors.horizontalCenter: parent.horizontalCenter
                icon: "hangup"
                label: "Cancelar"
                color: "#FF5A5F"
                onTapped: vm.hangup()
            }
        }
    }
    Component {
        id: callControls
        CallControls {
            call: vm.call
            hangupLabel: "Desligar"
            onHangup: vm.hangup()
        }
    }
}
