import QtQuick
import Brindamel.Theme

// Keeps its content no wider than maxWidth, at the top centre, so lines stay readable.
Item {
    id: box
    property real maxWidth: Theme.readableWidth
    default property alias content: column.data

    Item {
        id: column
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(box.width, box.maxWidth)
    }
}
