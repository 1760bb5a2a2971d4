import QtQuick
import Brindamel.Screens.Lock
import QtQuick.Controls
import Brindamel.Theme

// One round key of the PIN pad: a digit, or an icon (by name) for the unlock and delete keys.
Item {
    id: key
    property string label: ""
    property string glyph: ""
    property string tooltip: ""
    property bool subtle: false
    property bool primary: false
    property bool tappable: true
    property bool longPressable: false
    signal tapped()
    signal longPressed()

    readonly property bool enabledKey: tappable || longPressable
    property bool pressed: false

    implicitWidth: 72
    implicitHeight: 72

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        scale: key.pressed ? 0.9 : 1
        Behavior on scale { NumberAnimation { duration: 90 } }
        color: key.primary ? Theme.accent : key.subtle ? "transparent" : key.pressed ? "#242424" : "#1C1C1C"
        Behavior on color { ColorAnimation { duration: 120 } }
        border.width: key.subtle || key.primary ? 0 : 1
        border.color: "#2E2E2E"

        Text {
            id: digit
            anchors.centerIn: parent
            visible: key.label.length > 0
            text: key.label
            font.pixelSize: 26
            font.weight: Font.Medium
            color: key.subtle ? "#A3A3A3" : key.primary ? "white" : key.enabledKey ? "#F5F5F5" : "#6B6B6B"
        }
        Icon {
            anchors.centerIn: parent
            visible: key.label.length === 0
            name: key.glyph
            size: 28
            color: digit.color
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        enabled: key.enabledKey
        hoverEnabled: key.tooltip.length > 0
        onPressed: key.pressed = true
        onReleased: key.pressed = false
        onCanceled: key.pressed = false
        onClicked: if (key.tappable) key.tapped()
        onPressAndHold: {
            key.pressed = false
            if (key.longPressable) key.longPressed()
        }
    }
    ToolTip.visible: key.tooltip.length > 0 && area.containsMouse
    ToolTip.text: key.tooltip
}
