import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Calls.Widgets

// The call's options: what the user sends, the audio mode and how each person is connected.
Drawer {
    id: sheet
    property QtObject handle: null
    edge: Qt.BottomEdge
    parent: Overlay.overlay
    width: parent ? parent.width : 400
    height: Math.min(flick.contentHeight + 24, parent ? parent.height : 600)
    background: Rectangle { color: "#1C1C1C" }
    // The dark style dims with a light veil; over these dark pages it must darken instead.
    Overlay.modal: Rectangle { color: "#99000000" }
    readonly property var labels: ["Economia", "Normal", "Alta", "Máxima"]

    Flickable {
        id: flick
        anchors.fill: parent
        anchors.margins: 12
        contentHeight: content.implicitHeight
        clip: true
        ColumnLayout {
            id: content
            width: flick.width
            spacing: 8
            Text { text: "Opções da chamada"; font.bold: true; color: "white"; font.pointSize: 16 }
            RowLayout {
                Layout.fillWidth: true
                CallIcon { role: "camera"; size: 18; color: "white" }
                Text { text: "Qualidade da minha câmera"; color: "white"; font.pointSize: 13; Layout.fillWidth: true }
                ComboBox {
                    objectName: "camQuality"
                    model: sheet.labels
                    currentIndex: sheet.handle ? sheet.handle.camQuality : 1
                    onActivated: function(i) { Qt.callLater(function() { sheet.handle.setSendQuality(0, i) }) }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                CallIcon { role: "screen"; size: 18; color: "white" }
                Column {
                    Layout.fillWidth: true
                    Text { text: "Qualidade da minha tela"; color: "white"; font.pointSize: 13 }
                    Text { text: "Máxima = resolução nativa"; color: "#A3A3A3"; font.pointSize: 11 }
                }
                ComboBox {
                    objectName: "screenQuality"
                    model: sheet.labels
                    currentIndex: sheet.handle ? sheet.handle.screenQuality : 2
                    onActivated: function(i) { Qt.callLater(function() { sheet.handle.setSendQuality(1, i) }) }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Column {
                    Layout.fillWidth: true
                    Text { text: "Áudio em alta fidelidade"; color: "white"; font.pointSize: 13 }
                    Text {
                        width: parent.width
                        wrapMode: Text.WordWrap
                        text: "Estéreo, sem filtro de ruído e eco. Para música; use fone."
                        color: "#A3A3A3"
                        font.pointSize: 12
                    }
                }
                Switch {
                    checked: sheet.handle ? sheet.handle.altaFidelidade : false
                    onToggled: sheet.handle.setAltaFidelidade(checked)
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: "#2E2E2E" }
            Text { text: "Conexão"; color: "#A3A3A3"; font.pointSize: 11; font.bold: true }
            Text {
                visible: !sheet.handle || sheet.handle.connections.length === 0
                text: "Ninguém conectado ainda"
                font.pointSize: 13
                color: "white"
            }
            Repeater {
                model: sheet.handle ? sheet.handle.connections : []
                delegate: RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    CallIcon {
                        role: ["bolt", "cloud", "sync"][modelData.kind]
                        size: 18
                        color: modelData.kind === 2 ? "#F5B83D" : "#34D399"
                    }
                    Column {
                        Layout.fillWidth: true
                        Text { text: modelData.name; textFormat: Text.PlainText; color: "white"; font.pointSize: 13 }
                        Text { text: modelData.subtitle; color: "#A3A3A3"; font.pointSize: 11 }
                    }
                }
            }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: "Cifrada de ponta a ponta: nem o servidor da sala nem o de passagem conseguem ver ou ouvir."
                color: "#A3A3A3"
                font.pointSize: 11
            }
        }
    }
}
