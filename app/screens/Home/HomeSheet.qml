import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme

// A modal sheet from the bottom edge with rounded top corners.
Drawer {
    id: sheet
    property var home
    default property alias content: column.data
    edge: Qt.BottomEdge
    parent: Overlay.overlay
    // The overlay goes before the sheet when its window closes.
    width: parent ? parent.width : 0
    height: Math.min(column.implicitHeight + 32, parent ? parent.height * 0.8 : 0)
    modal: true
    // The keys go to the sheet while it is open: Tab walks its rows, Escape closes it.
    focus: true
    Material.theme: Material.Dark
    Overlay.modal: Rectangle { color: "#99000000" }
    onClosed: destroy()
    background: Rectangle {
        color: Theme.surface
        radius: 20
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 20; color: Theme.surface }
    }
    Column {
        id: column
        anchors.fill: parent
        anchors.topMargin: 16
        spacing: 4
    }
}
