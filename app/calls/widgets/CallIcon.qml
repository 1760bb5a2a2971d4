import QtQuick

// The call views' icons: symbols of the desktop's text and emoji fonts.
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
        "mic": "\uD83C\uDFA4", "micOff": "\uD83D\uDD07", "antenna": "\uD83D\uDCE1", "speaker": "\uD83D\uDD0A",
        "screen": "\u25A3", "stopScreen": "\u25A2", "dots": "\u22EF", "headset": "\uD83C\uDFA7",
        "equaliser": "\u2261", "lock": "\uD83D\uDD12", "minimise": "\u2304", "addPerson": "+",
        "bell": "\uD83D\uDD14", "quality": "\u2699", "monitor": "\u25AD", "window": "\u25A1",
        "text": "T", "film": "\u25B6", "bolt": "\u21AF", "cloud": "\u2601", "sync": "\u21BB"
    })[role] || ""
}
