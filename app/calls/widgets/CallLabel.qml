import QtQuick

// A name plate over a tile: optional red state icon, the name, optional quality badge.
Rectangle {
    id: label
    property string text
    property string leadingIcon
    property string trailingIcon
    signal tapped()
    color: Qt.rgba(0, 0, 0, 0.55)
    radius: 8
    width: row.implicitWidth + 12
    height: row.implicitHeight + 6

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        CallIcon {
            visible: label.leadingIcon.length > 0
            role: label.leadingIcon
            size: 13
            color: "#FF5A5F"
        }
        Text {
            objectName: "labelText"
            text: label.text
            textFormat: Text.PlainText
            color: "white"
            font.pointSize: 12
            elide: Text.ElideRight
            width: Math.min(implicitWidth, 160)
        }
        CallIcon {
            visible: label.trailingIcon.length > 0
            role: label.trailingIcon
            size: 14
            color: Qt.rgba(1, 1, 1, 0.7)
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: label.trailingIcon.length > 0
        onClicked: label.tapped()
    }
}
