import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets

// A modal sheet that rises from the bottom of the window, as tall as its content (at most 90 %
// of the window), with a drag handle: dragging it down far enough, a tap outside or escape
// close it.
Popup {
    id: sheet
    // Sheets opened through DialogRunner may answer; most only close.
    signal answered(var value)
    default property alias content: body.data
    property color surfaceColor: Theme.surface

    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: parent ? Math.min(parent.width, 640) : 640
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height + dragOffset : 0
    height: Math.min(body.childrenRect.height + handleArea.height + 16, parent ? parent.height * 0.9 : 600)
    padding: 0
    property real dragOffset: 0
    Overlay.modal: Rectangle { color: "#99000000" }

    enter: Transition { NumberAnimation { property: "dragOffset"; from: sheet.height; to: 0; duration: 250; easing.type: Easing.OutCubic } }
    exit: Transition { NumberAnimation { property: "dragOffset"; to: sheet.height; duration: 200; easing.type: Easing.InOutCubic } }
    onClosed: dragOffset = 0

    background: Rectangle {
        color: sheet.surfaceColor
        radius: 20
        // Square bottom corners: only the top ones are rounded.
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 20; color: parent.color }
    }

    contentItem: Item {
        Item {
            id: handleArea
            objectName: "sheetHandle"
            width: parent.width
            height: 24
            Rectangle {
                anchors.centerIn: parent
                width: 36; height: 4; radius: 2
                color: Theme.border
            }
            DragHandler {
                target: null
                yAxis.enabled: true
                xAxis.enabled: false
                onTranslationChanged: sheet.dragOffset = Math.max(0, translation.y)
                onActiveChanged: {
                    if (active) return
                    if (sheet.dragOffset > sheet.height / 3) sheet.close()
                    else sheet.dragOffset = 0
                }
            }
        }
        Flickable {
            anchors.top: handleArea.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            contentHeight: body.childrenRect.height + 16
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Item {
                id: body
                width: parent.width
                height: childrenRect.height
            }
        }
    }
}
