import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Relays
import Brindamel.Widgets

// The relays that keep this device's envelopes while it is offline, and every change to them.
Page {
    id: page
    objectName: "relaysScreen"
    // Sized by its navigator; a fixed hint keeps the wrapped texts from sizing the page.
    implicitWidth: 360
    background: Rectangle { color: Theme.windowBackground }
    header: ToolBar {
        Material.background: Theme.windowBackground
        RowLayout {
            anchors.fill: parent
            IconButton { objectName: "relaysBack"; iconName: "arrow_back"; text: "Voltar"; onClicked: page.StackView.view.pop() }
            Label { text: "Relays"; font.bold: true; font.pixelSize: 18; Layout.fillWidth: true }
        }
    }
    RelaysViewModel {
        id: vm
        onLimitQuestion: text => Dialogs.confirmDialog(page, "Limite de 3 relays", text, "Continuar", false)
                                     .then(function(ok) { vm.answerLimit(ok) })
    }

    // Tab walks the page; the page scrolls to the focused item.
    FollowFocus { flickable: scroll.contentItem }
    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ReadableWidth {
            width: scroll.availableWidth
            height: column.implicitHeight + 48
            ColumnLayout {
                id: column
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 12
                enabled: !vm.busy

                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    text: "Relays guardam as mensagens cifradas para este aparelho enquanto ele está offline. Quem fala com você deposita nos seus relays, e você nos deles: cada um pode usar um relay diferente e todos continuam se falando. O operador de um relay nunca vê o conteúdo."
                }
                Notice {
                    objectName: "relaysOffNotice"
                    visible: !vm.mailboxEnabled
                    icon: "pause_circle"
                    text: "O uso de relays está desligado nas Configurações. Só a rede local funciona."
                }

                Repeater {
                    model: vm.cardList
                    Rectangle {
                        id: relayCard
                        required property var card
                        readonly property var modelData: card
                        objectName: "relayCard"
                        property string line: modelData.line
                        Layout.fillWidth: true
                        color: Theme.surface
                        radius: 14
                        implicitHeight: cardRow.implicitHeight + 24
                        RowLayout {
                            id: cardRow
                            x: 12; y: 12
                            width: parent.width - 24
                            spacing: 12
                            Icon {
                                name: modelData.connected ? "cloud_done" : "cloud_off"
                                color: modelData.iconColor
                                size: 24
                                Layout.alignment: Qt.AlignTop
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                Label { text: modelData.address; textFormat: Text.PlainText; elide: Text.ElideMiddle; Layout.fillWidth: true; color: "white" }
                                Label {
                                    objectName: "relayLine"
                                    text: modelData.line
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    Layout.fillWidth: true
                                    color: Theme.secondaryText
                                    font.pixelSize: 12
                                }
                                Label {
                                    visible: modelData.graceLine.length > 0
                                    text: modelData.graceLine
                                    color: "#F5B83D"
                                    font.pixelSize: 12
                                }
                            }
                            IconButton {
                                iconName: "more_vert"
                                text: "Opções do relay"
                                onClicked: relayMenu.open()
                                Menu {
                                    id: relayMenu
                                    // Opens leftwards from the button at the row's end.
                                    width: 260
                                    x: parent.width - width
                                    y: parent.height
                                    MenuItem { text: "Tornar principal"; visible: modelData.canPrimary; height: visible ? implicitHeight : 0; onTriggered: vm.act(modelData.address, "primary") }
                                    MenuItem { text: "Manter (não remover)"; visible: modelData.canKeep; height: visible ? implicitHeight : 0; onTriggered: vm.act(modelData.address, "keep") }
                                    MenuItem { text: "Copiar endereço"; onTriggered: vm.act(modelData.address, "copy") }
                                    MenuItem {
                                        text: "Remover"
                                        visible: modelData.canRemove
                                        height: visible ? implicitHeight : 0
                                        onTriggered: {
                                            const address = modelData.address
                                            Dialogs.confirmDialog(page, "Remover relay?", vm.removeMessage(address),
                                                                  "Continuar", false).then(function(ok) { if (ok) vm.act(address, "remove") })
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Button {
                        objectName: "addRelayButton"
                        text: "+  Adicionar relay"
                        highlighted: true
                        Material.accent: "#3D8BFF"
                        onClicked: addDialog.openFresh()
                    }
                    Button {
                        objectName: "useDefaultButton"
                        visible: vm.showUseDefault
                        text: "Usar o padrão do Brindamel"
                        flat: true
                        onClicked: vm.useDefault()
                    }
                }
                ProgressBar {
                    objectName: "relaysBusy"
                    visible: vm.busy
                    indeterminate: true
                    Layout.fillWidth: true
                    Material.accent: "#3D8BFF"
                }
                Notice {
                    icon: "info"
                    text: "Ao trocar de relay, seus contatos e seus outros aparelhos são avisados automaticamente. O relay antigo continua como reserva por 14 dias: mantenha-o funcionando por alguns dias, se puder, para não perder o que estiver a caminho. O padrão do Brindamel não sai sozinho: contatos com versões antigas do app só sabem depositar nele."
                }
                ItemDelegate {
                    // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                    focusPolicy: Qt.StrongFocus
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    Layout.fillWidth: true
                    onClicked: vm.copyGuide()
                    // The texts wrap within the row: on a narrow window they would run past its edge.
                    contentItem: Column {
                        Label { width: parent.width; text: "Hospedar o seu próprio relay"; color: "white"; wrapMode: Text.Wrap }
                        Label {
                            objectName: "relayGuideHint"
                            width: parent.width
                            text: "Um binário ou Docker + HTTPS. Toque para copiar o link do guia."
                            color: Theme.secondaryText
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }
        }
    }

    component Notice: RowLayout {
        property string icon
        property string text
        Layout.fillWidth: true
        spacing: 10
        Icon { name: parent.icon; color: Theme.secondaryText; size: 20; Layout.alignment: Qt.AlignTop }
        Label {
            text: parent.text
            color: Theme.secondaryText
            font.pixelSize: 13
            lineHeight: 1.35
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    // A choice of the add dialog: its title and a subtitle that wraps short of the radio circle,
    // which the title places at the row's end (without one the style centres it, over the texts).
    component RoleChoice: RadioDelegate {
        id: choice
        property string subtitle
        Layout.fillWidth: true
        contentItem: Column {
            rightPadding: choice.indicator ? choice.indicator.width + choice.spacing : 0
            Label { width: parent.width - parent.rightPadding; text: choice.text; color: "white"; wrapMode: Text.Wrap }
            Label {
                objectName: "choiceSubtitle"
                width: parent.width - parent.rightPadding
                wrapMode: Text.Wrap
                text: choice.subtitle
                color: Theme.secondaryText
                font.pixelSize: 12
            }
        }
    }

    Dialog {
        id: addDialog
        objectName: "addRelayDialog"
        title: "Adicionar relay"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(460, page.width - 48)
        modal: true
        // Dark over the dark pages, as every dialog of the program.
        Overlay.modal: Rectangle { color: "#99000000" }
        Material.background: "#1C1C1C"
        property string error
        function openFresh() {
            address.text = ""; token.text = ""; primaryChoice.checked = true; error = ""
            open(); address.forceActiveFocus()
        }
        function submit() {
            error = vm.addressError(address.text)
            if (error.length > 0) return
            const url = address.text.trim(), key = token.text.trim(), primary = primaryChoice.checked
            close()
            vm.addRelay(url, key, primary)
        }
        contentItem: ScrollView {
            contentWidth: availableWidth
            ColumnLayout {
                width: parent.width
                Label { text: "Endereço"; color: Theme.secondaryText; font.pixelSize: 12 }
                TextField {
                    id: address
                    objectName: "relayAddressField"
                    Layout.fillWidth: true
                    placeholderText: "https://relay.exemplo.com.br"
                    inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText
                    onAccepted: addDialog.submit()
                }
                Label { visible: addDialog.error.length > 0; text: addDialog.error; color: "#FF5A5F"; font.pixelSize: 12; wrapMode: Text.Wrap; Layout.fillWidth: true }
                Label { text: "Token de depósito (opcional)"; color: Theme.secondaryText; font.pixelSize: 12 }
                TextField { id: token; Layout.fillWidth: true; inputMethodHints: Qt.ImhNoPredictiveText }
                Label { text: "Só se o operador do relay exigir"; color: Theme.secondaryText; font.pixelSize: 11 }
                RoleChoice {
                    id: primaryChoice
                    objectName: "primaryChoice"
                    checked: true
                    text: "Principal"
                    subtitle: "O atual vira reserva (por 14 dias, se não for o padrão)"
                }
                RoleChoice {
                    objectName: "backupChoice"
                    text: "Reserva"
                    subtitle: "Usado quando o principal falhar"
                }
            }
        }
        footer: DialogButtonBox {
            Button { text: "Cancelar"; flat: true; onClicked: addDialog.close() }
            Button { text: "Verificar e adicionar"; highlighted: true; Material.accent: "#3D8BFF"; onClicked: addDialog.submit() }
        }
    }
}
