import QtQuick
import QtQuick.Controls
import Brindamel.Calls.Widgets

// Starting to share the screen: sharpness or motion, then which screen or window.
Item {
    id: flow
    property QtObject handle: null
    property bool motion: false
    property var sources: []

    function start() { kindSheet.open() }

    Connections {
        target: flow.handle
        function onDesktopSourcesReady(list) {
            if (!kindSheet.parent) return
            if (list.length >= 2) {
                flow.sources = list
                sourceDialog.open()
            } else {
                flow.handle.startScreenShare(list.length === 1 ? list[0].id : "", flow.motion)
            }
        }
    }

    Drawer {
        id: kindSheet
        edge: Qt.BottomEdge
        parent: Overlay.overlay
        width: parent ? parent.width : 400
        height: kindColumn.implicitHeight + 24
        background: Rectangle { color: "#1C1C1C" }
        // The dark style dims with a light veil; over the call it must darken instead.
        Overlay.modal: Rectangle { color: "#99000000" }
        Column {
            id: kindColumn
            width: parent.width
            padding: 12
            spacing: 4
            Text { text: "Compartilhar a tela"; font.bold: true; color: "white"; font.pointSize: 16 }
            Repeater {
                model: [{ title: "Nitidez", sub: "Textos, código, apresentações", icon: "text", motion: false },
                        { title: "Fluidez", sub: "Vídeos e jogos", icon: "film", motion: true }]
                delegate: ItemDelegate {
                    required property var modelData
                    width: kindColumn.width - 24
                    onClicked: {
                        kindSheet.close()
                        flow.motion = modelData.motion
                        flow.handle.listDesktopSources()
                    }
                    contentItem: Row {
                        spacing: 12
                        CallIcon { role: modelData.icon; size: 18; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                        Column {
                            Text { text: modelData.title; color: "white"; font.pointSize: 13 }
                            Text { text: modelData.sub; color: "#A3A3A3"; font.pointSize: 11 }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: sourceDialog
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        Overlay.modal: Rectangle { color: "#99000000" }
        title: "O que compartilhar?"
        width: Math.min(420, parent ? parent.width - 40 : 420)
        contentItem: ListView {
            implicitHeight: Math.min(contentHeight, 360)
            clip: true
            model: flow.sources
            delegate: ItemDelegate {
                required property var modelData
                width: ListView.view.width
                onClicked: {
                    sourceDialog.close()
                    flow.handle.startScreenShare(modelData.id, flow.motion)
                }
                contentItem: Row {
                    spacing: 10
                    CallIcon { role: modelData.window ? "window" : "monitor"; size: 18; color: "white" }
                    Text {
                        text: modelData.name.length > 0 ? modelData.name : "Tela"
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: "white"
                    }
                }
            }
        }
    }
}
