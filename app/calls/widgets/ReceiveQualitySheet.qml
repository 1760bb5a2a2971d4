import QtQuick
import QtQuick.Controls
import Brindamel.Calls.Widgets

// What the user wants to receive from one participant's camera or screen.
Drawer {
    id: sheet
    property QtObject handle: null
    property string deviceId
    property int source: 0
    property int wanted: -1
    edge: Qt.BottomEdge
    width: parent ? parent.width : 400
    height: Math.min(content.implicitHeight + 24, parent ? parent.height : 600)
    parent: Overlay.overlay
    // The dark style dims with a light veil; over these dark pages it must darken instead.
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle { color: "#1C1C1C" }

    readonly property var labels: ["Economia", "Normal", "Alta", "Máxima"]

    function open(device, src) {
        deviceId = device
        source = src
        wanted = handle ? handle.wantedQuality(device, src) : -1
        visible = true
    }
    function choose(quality) {
        visible = false
        if (handle) handle.requestQuality(deviceId, source, quality)
    }

    Column {
        id: content
        width: parent.width
        padding: 12
        spacing: 4
        Text {
            text: (sheet.source === 1 ? "Qualidade da tela de " : "Qualidade do vídeo de ")
                  + (sheet.handle ? sheet.handle.participantName(sheet.deviceId) : "")
            textFormat: Text.PlainText
            color: "white"
            font.bold: true
            font.pointSize: 16
        }
        Text { text: "Só muda o que você recebe"; color: "#A3A3A3"; font.pointSize: 12 }
        Repeater {
            model: 5
            delegate: ItemDelegate {
                required property int index
                readonly property int quality: index - 1
                width: content.width - 24
                onClicked: sheet.choose(quality)
                contentItem: Row {
                    spacing: 12
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 18; height: 18; radius: 9
                        color: "transparent"
                        border.width: 2
                        border.color: sheet.wanted === quality ? "#3D8BFF" : "#A3A3A3"
                        Rectangle {
                            anchors.centerIn: parent
                            width: 8; height: 8; radius: 4
                            color: "#3D8BFF"
                            visible: sheet.wanted === quality
                        }
                    }
                    Column {
                        Text {
                            text: quality < 0 ? "Automática" : sheet.labels[quality]
                            color: "white"
                            font.pointSize: 13
                        }
                        Text {
                            text: quality < 0 ? "A melhor que a rede aguentar"
                                              : (sheet.handle ? sheet.handle.presetText(sheet.source, quality) : "")
                            font.family: "monospace"
                            font.pointSize: 11
                            color: "#A3A3A3"
                        }
                    }
                }
            }
        }
    }
}
