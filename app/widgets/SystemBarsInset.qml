import QtQuick
import Brindamel.Theme

// Paints the window background behind its content and keeps the content inside the safe area
// at the left, right and bottom edges (not at the top); a desktop
// window has no system bars, so the safe area is the whole window.
Rectangle {
    id: inset
    default property alias content: area.data
    color: Theme.windowBackground

    Item {
        id: area
        anchors.fill: parent
    }
}
