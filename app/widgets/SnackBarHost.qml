import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets

// Shows SnackBars' messages at the bottom of the window: a fixed width on wide windows, green
// for a success, red for a failure. The bar sits in the window's overlay, above every popup: a
// notice told from a full-window viewer or over a dialog is seen at once.
Item {
    id: host

    Rectangle {
        id: bar
        objectName: "snackBar"
        // A host outside a window (while its window is torn down) has no overlay: the bar then
        // stays in the host, so its anchors always have something to hold.
        parent: host.Overlay.overlay ? host.Overlay.overlay : host
        z: 1000000
        visible: SnackBars.visible
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: host.width >= Theme.snackBarFixedFrom ? Theme.snackBarWidth : host.width - 32
        height: label.implicitHeight + 28
        radius: 6
        color: SnackBars.kind === SnackBars.Success ? Theme.success
             : SnackBars.kind === SnackBars.Failure ? Theme.danger : Theme.raisedSurface

        Text {
            id: label
            objectName: "snackBarText"
            anchors.fill: parent
            anchors.margins: 14
            text: BidiText.isolate(SnackBars.text)
            color: Theme.text
            font.pixelSize: 14
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            verticalAlignment: Text.AlignVCenter
        }
    }
}
