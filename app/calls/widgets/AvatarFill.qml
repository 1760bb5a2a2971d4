import QtQuick
import Brindamel.Theme
import Brindamel.Calls.Widgets

// A tile without video: the person's initial in a circle of their colour, with the name under
// it unless compact, and a blue ring while they speak.
Rectangle {
    id: fill
    property string name
    // Whose initial and colour the circle shows.
    property string avatarName: name
    property string subtitle
    property bool compact: false
    property bool ring: false
    readonly property string cleanName: avatarName.replace(/~/g, "").trim()
    color: Theme.surface

    Column {
        anchors.centerIn: parent
        spacing: 0
        Rectangle {
            id: ringBox
            anchors.horizontalCenter: parent.horizontalCenter
            width: (fill.compact ? 28 : 54) * 2 + 6
            height: width
            radius: width / 2
            color: "transparent"
            border.width: 3
            border.color: fill.ring ? "#3D8BFF" : "transparent"
            Behavior on border.color { ColorAnimation { duration: 150 } }
            Rectangle {
                objectName: "avatarCircle"
                anchors.centerIn: parent
                width: (fill.compact ? 28 : 54) * 2
                height: width
                radius: width / 2
                color: AppColors.avatarFor(fill.cleanName)
                Text {
                    objectName: "avatarInitial"
                    anchors.centerIn: parent
                    text: CallSession.initialOf(fill.avatarName, true)
                    textFormat: Text.PlainText
                    color: "white"
                    font.pointSize: fill.compact ? 22 : 42
                    font.bold: true
                }
            }
        }
        Item { width: 1; height: fill.compact ? 0 : 16 }
        Text {
            visible: !fill.compact
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, fill.width - 24)
            text: fill.name
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: "white"
            font.pointSize: 22
            font.bold: true
        }
        Item { width: 1; height: fill.subtitle.length > 0 ? 6 : 0 }
        Text {
            objectName: "avatarSubtitle"
            visible: fill.subtitle.length > 0
            anchors.horizontalCenter: parent.horizontalCenter
            text: fill.subtitle
            textFormat: Text.PlainText
            color: "#A3A3A3"
            font.pointSize: 13
        }
    }
}
