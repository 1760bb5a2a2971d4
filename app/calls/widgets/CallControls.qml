import QtQuick
import Brindamel.Calls.Widgets

// The call's controls: microphone, radio, camera, screen, more, hang-up; in radio mode the talk
// button stands above them instead of the microphone.
Column {
    id: controls
    property QtObject call: null
    property string hangupLabel: "Desligar"
    signal hangup()
    spacing: 16

    CallHandle {
        id: callHandle
        call: controls.call
    }

    Loader {
        anchors.horizontalCenter: parent.horizontalCenter
        active: callHandle.radio
        visible: active
        sourceComponent: PushToTalkButton { call: controls.call }
    }

    Flow {
        id: row
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitRowWidth, controls.width > 0 ? controls.width : implicitRowWidth)
        readonly property real implicitRowWidth: {
            let w = 0
            for (let i = 0; i < children.length; ++i)
                if (children[i].visible) w += children[i].width + (w > 0 ? spacing : 0)
            return w
        }
        spacing: 14

        RoundCallButton {
            objectName: "micButton"
            visible: !callHandle.radio
            icon: callHandle.micOn ? "mic" : "micOff"
            label: callHandle.micOn ? "Mudo" : "Ativar som"
            toggled: !callHandle.micOn
            onTapped: callHandle.setMic(!callHandle.micOn)
        }
        RoundCallButton {
            objectName: "radioButton"
            icon: "antenna"
            label: callHandle.radio ? "Sair do rádio" : "Modo rádio"
            toggled: callHandle.radio
            onTapped: callHandle.setRadioMode(!callHandle.radio)
        }
        RoundCallButton {
            objectName: "cameraButton"
            icon: callHandle.cam ? "camera" : "cameraOff"
            label: "Câmera"
            toggled: callHandle.cam
            enabled: callHandle.cam || callHandle.cameraAllowed
            onTapped: callHandle.setCamera(!callHandle.cam)
        }
        RoundCallButton {
            objectName: "screenButton"
            icon: callHandle.screen ? "stopScreen" : "screen"
            label: callHandle.screen ? "Parar tela" : "Tela"
            toggled: callHandle.screen
            onTapped: callHandle.screen ? callHandle.stopScreenShare() : controls.startScreenShare()
        }
        RoundCallButton {
            objectName: "moreButton"
            icon: "dots"
            label: "Mais"
            onTapped: controls.openOptions()
        }
        RoundCallButton {
            objectName: "hangupButton"
            icon: "hangup"
            label: controls.hangupLabel
            danger: true
            onTapped: controls.hangup()
        }
    }

    // The sheets are made on their first use: the controls come with every call, and most calls
    // open neither.
    function startScreenShare() {
        shareFlow.active = true
        shareFlow.item.start()
    }
    function openOptions() {
        optionsSheet.active = true
        optionsSheet.item.sheet.open()
    }
    Loader {
        id: shareFlow
        active: false
        sourceComponent: ScreenShareFlow { handle: callHandle }
    }
    Loader {
        id: optionsSheet
        visible: false  // no room in the column: the sheet opens on the window's overlay
        active: false
        sourceComponent: Item {
            property alias sheet: sheet
            CallOptionsSheet {
                id: sheet
                handle: callHandle
            }
        }
    }
}
