import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// One call-log entry in the stage: who, when, what kind, how it ended; call back or open the chat.
Page {
    id: pane
    objectName: "callDetailPane"
    property var home
    property var entry: ({})
    background: Rectangle { color: Theme.windowBackground }
    header: ToolBar {
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            IconButton { objectName: "callDetailClose"; iconName: "close"; text: "Fechar"; onClicked: pane.home.state.selectedCallId = "" }
            Label { Layout.fillWidth: true; text: "Detalhes da Chamada"; font.bold: true; color: Theme.text }
        }
    }
    ColumnLayout {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 32
        width: Math.min(parent.width - 48, 480)
        spacing: 10
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 88; height: 88; radius: 44
            color: Theme.raisedSurface
            Text { anchors.centerIn: parent; text: pane.entry.letter || "P"; color: "white"; font.pixelSize: 36; font.bold: true }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: BidiText.isolate(pane.entry.peerName || "")
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 20
            font.bold: true
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: (pane.entry.peerId || "").substring(0, 16) + "..."
            font.family: "monospace"
            color: Theme.secondaryText
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: card.implicitHeight + 16
            radius: 12
            color: Theme.surface
            ColumnLayout {
                id: card
                anchors.fill: parent
                anchors.margins: 8
                spacing: 0
                Repeater {
                    model: [
                        ["Horário:", pane.entry.detailTime || "", Theme.text],
                        ["Tipo:", pane.entry.isVideo ? "Chamada de Vídeo" : "Chamada de Voz", Theme.text],
                        ["Status:", pane.entry.statusText || "", pane.entry.statusColor || Theme.text]
                    ]
                    RowLayout {
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        Layout.margins: 8
                        Text { text: modelData[0]; color: Theme.secondaryText }
                        Item { Layout.fillWidth: true }
                        Text {
                            objectName: "callDetail-" + index
                            // A failure's reason can be long: it wraps inside the card.
                            Layout.maximumWidth: card.width * 0.7
                            horizontalAlignment: Text.AlignRight
                            wrapMode: Text.Wrap
                            text: modelData[1]
                            color: modelData[2]
                        }
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Button {
                objectName: "callBackDetail"
                Layout.fillWidth: true
                text: "Ligar de Volta"
                highlighted: true
                Material.accent: "#34D399"
                onClicked: pane.home.startCall(pane.entry.peerId, pane.home.callName(pane.entry.peerId, pane.entry.peerName), "voice")
            }
            Button {
                objectName: "openChatDetail"
                Layout.fillWidth: true
                text: "Abrir Chat"
                highlighted: true
                Material.accent: Theme.accent
                // The chat is made first when there is none, so the stage has one to show.
                onClicked: {
                    const key = pane.home.actions.openConversationWith(pane.entry.peerId, pane.entry.peerName)
                    pane.home.state.showConversation(key)
                }
            }
        }
    }
}
