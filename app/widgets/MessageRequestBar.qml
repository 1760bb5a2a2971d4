import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// Below a chat that a stranger started: accept at once, or delete or block after a
// confirmation; `closed` follows a delete or a block (the chat closes on it).
Rectangle {
    id: bar
    objectName: "messageRequestBar"
    property string conversationKey
    signal closed()

    implicitHeight: column.implicitHeight + 24
    color: Theme.surface

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10
        Text {
            Layout.fillWidth: true
            text: "Quer conversar com esta pessoa? Ela só vai saber que você leu, ver sua foto e seu nome, e quando você está on-line depois que você aceitar."
            color: Theme.secondaryText
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            OutlinedButton {
                objectName: "requestBlock"
                text: "Bloquear"
                textColor: KitColors.red
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                onClicked: AccountBars.confirmBlock(bar, bar.conversationKey).then(function(done) { if (done) bar.closed() })
            }
            OutlinedButton {
                objectName: "requestDelete"
                text: "Apagar"
                textColor: Theme.text
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                onClicked: AccountBars.confirmDelete(bar, bar.conversationKey).then(function(done) { if (done) bar.closed() })
            }
            FilledButton {
                objectName: "requestAccept"
                text: "Aceitar"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                onClicked: AccountBars.acceptRequest(bar.conversationKey)
            }
        }
    }
}
