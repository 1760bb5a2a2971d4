import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// Why the relays cannot be reached and what still works. The relay list is read once, when the
// dialog opens.
Dialog {
    id: dialog
    objectName: "relayDetailsDialog"
    readonly property var relays: AccountBars.relayAddresses()

    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 480, 480)
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle { color: Theme.surface; radius: 12 }
    onClosed: destroy()

    header: Text {
        text: "Sem conexão com os relays"
        color: Theme.text
        font.pixelSize: 19
        font.weight: Font.DemiBold
        leftPadding: 24; rightPadding: 24; topPadding: 22
    }

    contentItem: Flickable {
        implicitHeight: Math.min(body.implicitHeight, 400)
        contentHeight: body.implicitHeight
        clip: true
        Text {
            id: body
            objectName: "relayDetailsText"
            width: parent.width
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pixelSize: 14
            wrapMode: Text.Wrap
            text: "O Brindamel não está conseguindo falar com nenhum dos relays deste aparelho:\n"
                  + dialog.relays.join("\n")
                  + "\n\nEnquanto isso, só aparelhos na mesma rede Wi-Fi conseguem trocar mensagens com este. As mensagens enviadas ficam com o relógio, guardadas na fila, e saem sozinhas quando a conexão voltar."
                  + "\n\nCausas comuns: sem internet, plano de dados esgotado (a operadora só libera alguns apps), Wi-Fi com portal de login, ou rede/firewall que bloqueia o endereço do relay. Em Configurações → Relays dá para adicionar um relay de reserva."
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        TextButton {
            objectName: "relayDetailsClose"
            text: "Fechar"
            Layout.bottomMargin: 12
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "relayDetailsRetry"
            text: "Tentar agora"
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            onClicked: { AccountBars.reconnectRelay(); dialog.close() }
        }
    }
}
