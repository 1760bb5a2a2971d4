import QtQuick

// The call views' icons, drawn from symbols every desktop font carries.
Text {
    id: icon
    // phone, hangup, camera, cameraOff, mic, micOff, antenna, speaker, screen, stopScreen, dots,
    // headset, equaliser, lock, minimise, addPerson, bell, quality, monitor, window, text, film,
    // bolt, cloud, sync
    property string role
    property real size: 24
    font.pointSize: size
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    text: ({
        "phone": "\u260E", "hangup": "\u2706", "camera": "\u25C9", "cameraOff": "\u2298",
        "mic": "\u25CF", "micOff": "\u2300", "antenna": "\u2A5A", "speaker": "\u25C0",
        "screen": "\u25A3", "stopScreen": "\u25A2", "dots": "\u22EF", "headset": "\u260A",
        "equaliser": "\u2261", "lock": "\u26BF", "minimise": "\u2304", "addPerson": "+",
        "bell": "\u237E", "quality": "\u2699", "monitor": "\u25AD", "window": "\u25A1",
        "text": "T", "film": "\u25B6", "bolt": "\u21AF", "cloud": "\u2601", "sync": "\u21BB"
    })[role] || ""
}
