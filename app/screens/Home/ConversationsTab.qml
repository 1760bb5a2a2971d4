import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Requests

// The conversations: the banners, then the rows (or the empty and no-result texts).
Item {
    id: tab
    objectName: "conversationsTab"
    property var home
    readonly property var st: home.state
    readonly property var model: home.conversations

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RelayStatusBanner { Layout.fillWidth: true }
        UpdateBanner { Layout.fillWidth: true }
        PhraseBackupBanner { Layout.fillWidth: true }
        MessageRequestsEntry { Layout.fillWidth: true }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ListView {
                id: list
                objectName: "conversationList"
                // Reached by Tab; the arrows move through the rows and Enter opens one.
                activeFocusOnTab: true
                Keys.onReturnPressed: if (currentItem) currentItem.activate()
                Keys.onEnterPressed: if (currentItem) currentItem.activate()
                anchors.fill: parent
                clip: true
                visible: tab.model.count > 0
                model: tab.model
                boundsBehavior: Flickable.DragOverBounds
                property bool refreshing: false
                header: Item {
                    width: list.width
                    height: list.refreshing ? 48 : 0
                    BusyIndicator {
                        anchors.centerIn: parent
                        running: list.refreshing
                        visible: list.refreshing
                        Material.accent: Theme.accent
                    }
                }
                onDragEnded: {
                    if (contentY < originY - 64 && !refreshing) {
                        refreshing = true
                        tab.home.controller.refresh()
                    }
                }
                Connections {
                    target: tab.home.controller
                    function onRefreshed() { list.refreshing = false }
                }
                delegate: ConversationRow {
                    width: list.width
                    home: tab.home
                }
            }

            Text {
                objectName: "conversationsEmpty"
                anchors.centerIn: parent
                visible: tab.model.count === 0 && tab.st.searchQuery.length === 0
                text: "Nenhuma conversa ainda.\nAdicione um contato para começar."
                horizontalAlignment: Text.AlignHCenter
                color: Theme.secondaryText
                font.pixelSize: 14
            }

            ColumnLayout {
                objectName: "conversationsNoResult"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 420)
                visible: tab.model.count === 0 && tab.st.searchQuery.length > 0
                spacing: 10
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "search_off"
                    size: 64
                    color: Theme.mutedText
                }
                Text {
                    objectName: "conversationsNoResultText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Nenhum resultado para \"" + BidiText.isolate(tab.st.searchQuery) + "\""
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.text
                    font.pixelSize: 15
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Tente buscar pelo nome do contato, chave pública ou conteúdo de uma mensagem cifrada."
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    font.pixelSize: 13
                }
            }
        }
    }
}
