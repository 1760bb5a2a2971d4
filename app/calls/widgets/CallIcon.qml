import QtQuick

// The call views' icons: symbols of the desktop's text and emoji fonts.
Text {
    id: icon
    // phone, hangup, camera, cameraOff, mic, micOff, antenna, speaker, screen, stopScreen, dots,
    // headset, equaliser, lock, minimise, addPerson, bell, quality, monitor, window, text, film,
    // bolt, cloud, sync
    property string role
    property real size: 24
    // Drawn here rather than taken from a font: the fonts only have the padlock and the
    // microphone as coloured emoji, which ignore `color` (the lock must read green, a muted
    // microphone red), their muted symbol is a loudspeaker, and their equaliser is the three
    // equal bars of a menu.
    readonly property bool drawn: ["lock", "equaliser", "mic", "micOff", "micOutline"].indexOf(role) >= 0
    readonly property real drawnSize: size * 4 / 3
    width: drawn ? drawnSize : implicitWidth
    height: drawn ? drawnSize : implicitHeight
    font.pointSize: size
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    text: ({
        "phone": "\u260E", "hangup": "\u2706", "camera": "\u25C9", "cameraOff": "\u2298",
        "antenna": "\uD83D\uDCE1", "speaker": "\uD83D\uDD0A",
        "screen": "\u25A3", "stopScreen": "\u25A2", "dots": "\u22EF", "headset": "\uD83C\uDFA7",
        "minimise": "\u2304", "addPerson": "+",
        "bell": "\uD83D\uDD14", "quality": "\u2699", "monitor": "\u25AD", "window": "\u25A1",
        "text": "T", "film": "\u25B6", "bolt": "\u21AF", "cloud": "\u2601", "sync": "\u21BB"
    })[role] || ""

    Item {
        visible: icon.role === "lock"
        anchors.fill: parent
        Rectangle {
            x: parent.width * 0.22
            width: parent.width * 0.56
            height: parent.height * 0.62
            radius: width / 2
            color: "transparent"
            border.color: icon.color
            border.width: Math.max(1.2, parent.width * 0.12)
        }
        Rectangle {
            x: parent.width * 0.1
            y: parent.height * 0.42
            width: parent.width * 0.8
            height: parent.height * 0.58
            radius: parent.width * 0.1
            color: icon.color
        }
    }
    Row {
        visible: icon.role === "equaliser"
        anchors.centerIn: parent
        spacing: icon.drawnSize * 0.12
        Repeater {
            model: [0.55, 1.0, 0.35, 0.75]
            Rectangle {
                required property real modelData
                anchors.bottom: parent.bottom
                width: icon.drawnSize * 0.14
                height: icon.drawnSize * 0.8 * modelData
                radius: width / 3
                color: icon.color
            }
        }
    }
    Item {
        id: microphone
        visible: icon.role === "mic" || icon.role === "micOff" || icon.role === "micOutline"
        anchors.fill: parent
        readonly property real line: Math.max(1.5, width * 0.08)
        Rectangle {
            x: parent.width * 0.34
            y: parent.height * 0.04
            width: parent.width * 0.32
            height: parent.height * 0.54
            radius: width / 2
            color: icon.role === "micOutline" ? "transparent" : icon.color
            border.color: icon.color
            border.width: microphone.line
        }
        // The cradle: the lower half of a ring around the head.
        Item {
            x: parent.width * 0.2
            y: parent.height * 0.36
            width: parent.width * 0.6
            height: parent.height * 0.4
            clip: true
            Rectangle {
                y: -parent.height
                width: parent.width
                height: parent.height * 2
                radius: width / 2
                color: "transparent"
                border.color: icon.color
                border.width: microphone.line
            }
        }
        Rectangle {
            x: (parent.width - width) / 2
            y: parent.height * 0.76
            width: microphone.line
            height: parent.height * 0.14
            color: icon.color
        }
        Rectangle {
            x: parent.width * 0.3
            y: parent.height * 0.9
            width: parent.width * 0.4
            height: microphone.line
            color: icon.color
        }
        Rectangle {
            visible: icon.role === "micOff"
            anchors.centerIn: parent
            width: microphone.line * 1.2
            height: parent.height * 1.1
            rotation: -45
            antialiasing: true
            color: icon.color
        }
    }
}
