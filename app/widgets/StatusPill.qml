import QtQuick
import Brindamel.Theme

// A pill with a small dot in `dotColor` and a grey label.
Rectangle {
    id: pill
    property string label
    property color dotColor: Theme.secondaryText
    implicitWidth: row.implicitWidth + 20
    implicitHeight: 26
    radius: 13
    color: Theme.raisedSurface
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Rectangle { width: 8; height: 8; radius: 4; color: pill.dotColor; anchors.verticalCenter: parent.verticalCenter }
        Text {
            text: pill.label
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pixelSize: 12
        }
    }
}
