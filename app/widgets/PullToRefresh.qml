import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme
import Brindamel.Widgets

// Pull-to-refresh over a list, placed as the list's sibling: pulling `flickable` down past `threshold` at its top and letting
// go emits `refreshRequested`; the blue indicator stays while `refreshing` is true (the owner
// clears it when its work is over).
Item {
    id: control
    property Flickable flickable
    property bool refreshing: false
    property real threshold: 64
    signal refreshRequested()

    readonly property real pull: flickable ? Math.max(0, -flickable.verticalOvershoot) : 0
    x: flickable ? flickable.x + (flickable.width - width) / 2 : 0
    y: flickable ? flickable.y : 0
    width: 40
    height: 40
    z: 10

    Connections {
        target: control.flickable
        function onDraggingChanged() {
            if (control.flickable.dragging) {
                return
            } else if (control.pull >= control.threshold && !control.refreshing) {
                control.refreshRequested()
            }
        }
    }

    Rectangle {
        objectName: "refreshIndicator"
        anchors.horizontalCenter: parent.horizontalCenter
        y: control.refreshing ? 12 : Math.min(control.pull, control.threshold) - height
        visible: control.refreshing || control.pull > 0
        width: 36; height: 36; radius: 18
        color: "#242424"
        BusyIndicator {
            anchors.fill: parent
            anchors.margins: 4
            running: control.refreshing
            Material.accent: KitColors.blue
        }
        Icon {
            visible: !control.refreshing
            anchors.centerIn: parent
            name: "refresh"
            color: KitColors.blue
            size: 22
            rotation: control.pull / control.threshold * 270
        }
    }
}
