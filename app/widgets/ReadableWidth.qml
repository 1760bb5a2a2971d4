import QtQuick
import Brindamel.Theme

// Keeps its content no wider than maxWidth, at the top centre, so lines stay readable.
Item {
    id: box
    property real maxWidth: Theme.readableWidth
    default property alias content: column.data
    // A scroll view sizes its content from its one item's implicit size: the height the page
    // gives this box is that size, so a long page scrolls.
    implicitHeight: height

    Item {
        id: column
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(box.width, box.maxWidth)
    }
}
