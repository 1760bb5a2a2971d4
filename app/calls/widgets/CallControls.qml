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
        id: handle
        call: controls.call
    }

    Loader {
        anchors.horizontalCenter: parent.horizontalCenter
        active: handle.radio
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
            visible: !handle.radio
            icon: handle.micOn ? "mic" : "micOff"
            label: handle.micOn ? "Mudo" : "Ativar som"
            toggled: !handle.micOn
            onTapped: handle.setMic(!handle.micOn)
        }
        RoundCallButton {
            objectName: "radioButton"
            icon: "antenna"
            label: handle.radio ? "Sair do rádio" : "Modo rádio"
            toggled: handle.radio
            onTapped: handle.setRadioMode(!handle.radio)
        }
        RoundCallButton {
            objectName: "cameraButton"
            icon: handle.cam ? "camera" : "cameraOff"
            label: "Câmera"
            toggled: handle.cam
            enabled: handle.cam || handle.cameraAllowed
            onTapped: handle.setCamera(!handle.cam)
        }
        RoundCallButton {
            objectName: "screenButton"
            icon: handle.screen ? "stopScreen" : "screen"
            label: handle.screen ? "Parar tela" : "Tela"
            toggled: handle.screen
            onTapped: handle.screen ? handle.stopScreenShare() : controls.startScreenShare()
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
        sourceComponent: ScreenShareFlow { handle: handle }
    }
    Loader {
        id: optionsSheet
        visible: false  // no room in the column: the sheet opens on the window's overlay
        active: false
        sourceComponent: Item {
            property alias sheet: sheet
            CallOptionsSheet {
                id: sheet
                handle: handle
            }
        }
    }
}
