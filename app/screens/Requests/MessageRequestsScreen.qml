import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Requests
import Brindamel.Widgets
import Brindamel.Screens.Chat

// The inbox of people who are not contacts; each request is answered inside its chat.
Page {
    id: page
    objectName: "messageRequestsScreen"
    // Sized by its navigator; a fixed hint keeps the wrapped texts from sizing the page.
    implicitWidth: 360
    background: Rectangle { color: Theme.windowBackground }
    header: ToolBar {
        Material.background: Theme.windowBackground
        RowLayout {
            anchors.fill: parent
            IconButton { objectName: "requestsBack"; iconName: "arrow_back"; text: "Voltar"; onClicked: page.StackView.view.pop() }
            Label { text: "Solicitações de mensagem"; font.bold: true; font.pixelSize: 18; Layout.fillWidth: true }
        }
    }
    MessageRequestsModel { id: requests }
    Component { id: chatPage; ChatScreen {} }

    EmptyState {
        objectName: "requestsEmpty"
        visible: requests.count === 0
        anchors.fill: parent
        icon: "inbox"
        text: "Nenhuma solicitação."
    }

    ReadableWidth {
        anchors.fill: parent
        visible: requests.count > 0
        ListView {
            id: list
            anchors.fill: parent
            model: requests
            header: Label {
                width: list.width
                padding: 16
                wrapMode: Text.Wrap
                color: Theme.secondaryText
                text: "Pessoas que não estão nos seus contatos. Elas não sabem se você leu nem quando você está on-line. Nome com ~ foi escolhido pela própria pessoa."
            }
            delegate: ItemDelegate {
                objectName: "requestTile"
                width: list.width
                contentItem: RowLayout {
                    spacing: 12
                    Avatar { name: model.name; radius: 24 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { text: model.name; textFormat: Text.PlainText; elide: Text.ElideRight; Layout.fillWidth: true; color: "white" }
                        Label { objectName: "requestCount"; text: model.countText; color: Theme.secondaryText; font.pixelSize: 12 }
                    }
                    Label { text: model.timeText; color: Theme.secondaryText; font.pixelSize: 11 }
                }
                onClicked: page.StackView.view.push(chatPage, {conversationKey: model.conversationKey, conversationName: model.name})
            }
        }
    }
}
