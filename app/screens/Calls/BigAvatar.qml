import QtQuick
import Brindamel.Theme
import Brindamel.Calls.Widgets

// The other person's initial in a large circle, breathing while the call rings.
Rectangle {
    id: avatar
    objectName: "bigAvatar"
    property string name
    property bool pulsing: false
    property real pulse: 0
    width: 128
    height: 128
    radius: 64
    color: AppColors.avatarFor(name.trim())
    scale: 1 + 0.06 * pulse

    Text {
        objectName: "bigAvatarInitial"
        anchors.centerIn: parent
        text: CallSession.initialOf(avatar.name)
        textFormat: Text.PlainText
        color: "white"
        font.pointSize: 48
        font.bold: true
    }

    SequentialAnimation on pulse {
        running: avatar.pulsing
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 1; duration: 2000 }
        NumberAnimation { from: 1; to: 0; duration: 2000 }
    }
    onPulsingChanged: if (!pulsing) pulse = 0
}
