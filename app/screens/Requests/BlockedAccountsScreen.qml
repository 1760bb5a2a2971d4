import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Requests
import Brindamel.Widgets

// The accounts the user blocked, each with a way back.
Page {
    id: page
    objectName: "blockedAccountsScreen"
    // Sized by its navigator; a fixed hint keeps the wrapped texts from sizing the page.
    implicitWidth: 360
    background: Rectangle { color: Theme.windowBackground }
    header: ToolBar {
        Material.background: Theme.windowBackground
        RowLayout {
            anchors.fill: parent
            IconButton { objectName: "blockedBack"; iconName: "arrow_back"; text: "Voltar"; onClicked: page.StackView.view.pop() }
            Label { text: "Pessoas bloqueadas"; font.bold: true; font.pixelSize: 18; Layout.fillWidth: true }
        }
    }
    BlockedAccountsModel { id: blocked }

    EmptyState {
        objectName: "blockedEmpty"
        visible: blocked.count === 0
        anchors.fill: parent
        icon: "block"
        text: "Você não bloqueou ninguém."
    }

    ReadableWidth {
        anchors.fill: parent
        visible: blocked.count > 0
        ListView {
            id: list
            anchors.fill: parent
            model: blocked
            header: Label {
                width: list.width
                padding: 16
                wrapMode: Text.Wrap
                color: Theme.secondaryText
                text: "Nada destas pessoas chega aos seus aparelhos, e elas não veem quando você está on-line."
            }
            delegate: ItemDelegate {
                objectName: "blockedRow"
                width: list.width
                contentItem: RowLayout {
                    spacing: 12
                    Avatar { name: model.name; radius: 22 }
                    Label { text: model.name; textFormat: Text.PlainText; elide: Text.ElideRight; Layout.fillWidth: true; color: "white" }
                    Button { objectName: "unblockButton"; text: "Desbloquear"; flat: true; onClicked: blocked.unblock(model.account) }
                }
            }
        }
    }
}
