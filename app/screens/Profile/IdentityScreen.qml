import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Profile
import Brindamel.Screens.Media
import Brindamel.Widgets

// The user's own profile: how others see the user and how they can add the user.
Page {
    id: page
    objectName: "identityScreen"
    // Sized by its navigator; a fixed hint keeps the wrapped texts from sizing the page.
    implicitWidth: 360
    background: Rectangle { color: Theme.windowBackground }
    header: ToolBar {
        Material.background: Theme.windowBackground
        RowLayout {
            anchors.fill: parent
            IconButton { objectName: "identityBack"; iconName: "arrow_back"; text: "Voltar"; onClicked: page.StackView.view.pop() }
            Label { text: "Meu perfil"; font.bold: true; font.pixelSize: 18; Layout.fillWidth: true }
        }
    }
    IdentityViewModel { id: vm }

    function pickAvatar() {
        AvatarPicker.pickImageAsBase64(page, function(image) { if (image) vm.setAvatar(image) })
    }

    BusyIndicator { anchors.centerIn: parent; visible: !vm.loaded; running: visible }

    // Tab walks the page; the page scrolls to the focused item.
    FollowFocus { flickable: scroll.contentItem }
    ScrollView {
        id: scroll
        anchors.fill: parent
        visible: vm.loaded
        contentWidth: availableWidth
        ReadableWidth {
            width: scroll.availableWidth
            height: column.implicitHeight + 48
            ColumnLayout {
                id: column
                x: 16
                y: 24
                width: parent.width - 32
                spacing: 12

                Avatar {
                    Layout.alignment: Qt.AlignHCenter
                    name: vm.displayName
                    radius: 54
                    base64Image: vm.avatarBase64
                    backgroundColor: Qt.rgba(0.24, 0.545, 1, 0.25)
                    badge: cameraBadge
                    onTapped: page.pickAvatar()
                }
                Component {
                    id: cameraBadge
                    Rectangle {
                        width: 32; height: 32; radius: 16
                        color: "#3D8BFF"
                        Icon { anchors.centerIn: parent; name: "photo_camera"; color: "white"; size: 18 }
                        TapHandler { onTapped: page.pickAvatar() }
                    }
                }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    Label {
                        objectName: "identityName"
                        Layout.preferredWidth: Math.min(implicitWidth, column.width - 48)
                        text: vm.displayName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 22
                        font.bold: true
                        color: "white"
                    }
                    IconButton {
                        objectName: "editName"
                        iconName: "edit"
                        tip: "Editar nome"
                        onClicked: { nameField.text = vm.displayName; nameDialog.open(); nameField.forceActiveFocus() }
                    }
                }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    IconTextButton { iconName: "photo_camera"; text: "Alterar foto"; flat: true; Material.foreground: "#3D8BFF"; onClicked: page.pickAvatar() }
                    IconTextButton {
                        objectName: "removeAvatar"
                        visible: vm.hasAvatar
                        iconName: "delete"
                        text: "Remover"
                        flat: true
                        Material.foreground: "#FF5A5F"
                        onClicked: vm.removeAvatar()
                    }
                }

                Rectangle {
                    objectName: "qrCard"
                    Layout.alignment: Qt.AlignHCenter
                    width: 232; height: 232
                    radius: 16
                    color: "white"
                    QrCode {
                        objectName: "qrCode"
                        anchors.fill: parent
                        anchors.margins: 16
                        visible: vm.hasLink
                        text: vm.link
                    }
                    BusyIndicator {
                        objectName: "qrBusy"
                        anchors.centerIn: parent
                        visible: !vm.hasLink
                        running: visible
                    }
                }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Seu QR code"; font.pixelSize: 16; font.bold: true; color: "white" }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    font.pixelSize: 13
                    text: "Quem escanear este código vê o seu cartão e adiciona você com um toque. Também dá para mandar o link por qualquer mensageiro."
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    IconTextButton {
                        objectName: "copyLink"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        iconName: "link"
                        text: "Copiar link"
                        highlighted: true
                        enabled: vm.hasLink
                        onClicked: vm.copyLink()
                    }
                    IconTextButton {
                        objectName: "resetLink"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        iconName: "refresh"
                        text: "Redefinir link"
                        flat: true
                        onClicked: Dialogs.confirmDialog(page, "Redefinir o seu link?",
                            "O link e o QR code antigos param de funcionar: quem tiver só eles não consegue mais começar uma conversa com você. Seus contatos continuam.",
                            "Redefinir", false).then(function(ok) { if (ok) vm.resetLink() })
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    color: Theme.surface
                    radius: 14
                    implicitHeight: fold.implicitHeight + 16
                    ColumnLayout {
                        id: fold
                        x: 8; y: 8
                        width: parent.width - 16
                        property bool open: false
                        ItemDelegate {
                            // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                            focusPolicy: Qt.StrongFocus
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            objectName: "securityFold"
                            Layout.fillWidth: true
                            onClicked: fold.open = !fold.open
                            contentItem: Column {
                                RowLayout { spacing: 8; Icon { name: "badge"; size: 20 } Label { text: "Detalhes de segurança"; color: "white" } }
                                Label {
                                    width: parent.width
                                    wrapMode: Text.Wrap
                                    text: "O ID da sua conta. Não serve para adicionar você: use o link ou o QR code."
                                    color: Theme.secondaryText
                                    font.pixelSize: 12
                                }
                            }
                        }
                        TextEdit {
                            objectName: "accountIdText"
                            visible: fold.open
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            horizontalAlignment: TextEdit.AlignHCenter
                            text: vm.accountId
                            font.family: "monospace"
                            font.pixelSize: 12
                            color: "white"
                        }
                        IconTextButton {
                            visible: fold.open
                            Layout.alignment: Qt.AlignHCenter
                            iconName: "content_copy"
                            text: "Copiar ID"
                            flat: true
                            onClicked: vm.copyId()
                        }
                    }
                }

                RowLayout {
                    objectName: "directConnection"
                    visible: vm.directConnection
                    Layout.alignment: Qt.AlignHCenter
                    Icon { name: "check"; color: "#34D399"; size: 14 }
                    Label { text: "Conexão direta disponível"; font.pixelSize: 11; color: Theme.secondaryText }
                }

                Rectangle {
                    Layout.fillWidth: true
                    radius: 14
                    color: Qt.rgba(0.24, 0.545, 1, 0.12)
                    implicitHeight: badgeRow.implicitHeight + 28
                    RowLayout {
                        id: badgeRow
                        x: 14; y: 14
                        width: parent.width - 28
                        spacing: 12
                        Icon { name: "shield"; color: "#3D8BFF"; size: 26; Layout.alignment: Qt.AlignTop }
                        ColumnLayout {
                            Layout.fillWidth: true
                            Label { text: "Sua conta é sua"; font.bold: true; font.pixelSize: 14; color: "white" }
                            Label {
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                color: Theme.secondaryText
                                font.pixelSize: 12
                                text: "Sem cadastro, sem telefone e sem e-mail. Suas chaves ficam só nos seus aparelhos; os relays apenas repassam mensagens cifradas."
                            }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: nameDialog
        objectName: "nameDialog"
        title: "Editar Nome de Usuário"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, page.width - 48)
        modal: true
        // Dark over the dark pages, as every dialog of the program.
        Overlay.modal: Rectangle { color: "#99000000" }
        Material.background: Theme.surface
        contentItem: ColumnLayout {
            Label { text: "Seu nome público"; color: Theme.secondaryText; font.pixelSize: 12 }
            TextField {
                id: nameField
                objectName: "nameField"
                Layout.fillWidth: true
                placeholderText: "Ex: Alice ou Dalver"
                onAccepted: if (vm.saveName(text)) nameDialog.close()
            }
        }
        footer: DialogButtonBox {
            Button { objectName: "cancelName"; text: "Cancelar"; flat: true; onClicked: nameDialog.close() }
            Button { objectName: "saveName"; text: "Salvar"; highlighted: true; onClicked: if (vm.saveName(nameField.text)) nameDialog.close() }
        }
    }
}
