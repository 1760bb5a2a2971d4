import QtQuick

// A padlock drawn in one colour; its shackle swings open when `open` is set.
Item {
    id: padlock
    property color color: "#3D8BFF"
    property bool open: false
    width: 34; height: 34

    Item {
        x: padlock.open ? padlock.width * 0.38 : padlock.width * 0.235
        y: padlock.open ? 0 : padlock.height * 0.09
        width: padlock.width * 0.53; height: padlock.height * 0.35
        clip: true
        Behavior on x { NumberAnimation { duration: 220 } }
        Behavior on y { NumberAnimation { duration: 220 } }
        Rectangle {
            width: parent.width; height: parent.height * 2; radius: width / 2
            color: "transparent"
            border.width: Math.max(2, padlock.width * 0.09)
            border.color: padlock.color
        }
    }
    Rectangle {
        x: padlock.width * 0.15; y: padlock.height * 0.41
        width: padlock.width * 0.7; height: padlock.height * 0.53; radius: padlock.width * 0.12
        color: padlock.color
        Rectangle {
            anchors.centerIn: parent
            width: Math.max(3, padlock.width * 0.12); height: parent.height * 0.4; radius: width / 2
            color: "#151515"
        }
    }
}
