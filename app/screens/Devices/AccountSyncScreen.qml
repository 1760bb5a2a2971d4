import QtQuick
import Brindamel.Screens.Devices
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// "Aparelhos": the account's devices, adding a device to this account, joining another
// account with this device, and the recovery phrase as the last resort.
Page {
    id: page
    objectName: "accountSyncScreen"
    readonly property alias viewModel: vm
    // The texts of buttons read as written, not in capitals.
    font.capitalization: Font.MixedCase
    background: Rectangle { color: "#151515" }

    AccountSyncViewModel {
        id: vm
        objectName: "accountSyncViewModel"
        onCloseRequested: page.close()
    }

    function close() {
        if (StackView.view && StackView.view.depth > 1) StackView.view.pop()
    }

    header: ToolBar {
        Material.background: "#151515"
        RowLayout {
            anchors.fill: parent
            IconButton { objectName: "devicesBack"; iconName: "arrow_back"; text: "Voltar"; onClicked: page.close() }
            Label { text: "Aparelhos"; font.pixelSize: 20; font.weight: Font.DemiBold; Layout.fillWidth: true }
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: !vm.hasIdentity
        running: visible
    }

    component SectionTitle: Text {
        Layout.fillWidth: true
        Layout.topMargin: 8
        color: Theme.text
        font.pixelSize: 15
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
    }
    component Help: Text {
        Layout.fillWidth: true
        color: "#A3A3A3"
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    component Card: Rectangle {
        default property alias body: inner.data
        property color tint: "#1C1C1C"
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + 32
        radius: 12
        color: tint
        ColumnLayout {
            id: inner
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10
        }
    }
    component Code: Text {
        Layout.alignment: Qt.AlignHCenter
        color: Theme.text
        font.pixelSize: 32
        font.bold: true
        font.letterSpacing: 8
    }

    // Tab walks the page; the page scrolls to the focused item.
    FollowFocus { flickable: scroller }
    Flickable {
        id: scroller
        anchors.fill: parent
        visible: vm.hasIdentity
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 20
            width: Math.min(parent.width - 40, 760)
            spacing: 12

            Rectangle {
                objectName: "removedBanner"
                visible: vm.removedRemotely
                Layout.fillWidth: true
                implicitHeight: removedText.implicitHeight + 24
                radius: 10
                color: "#FF5A5F"
                Text {
                    id: removedText
                    anchors.fill: parent
                    anchors.margins: 12
                    wrapMode: Text.Wrap
                    color: "white"
                    text: "Este aparelho foi removido da sua conta por outro dispositivo. Os dados daquela conta foram apagados daqui."
                }
            }

            Card {
                tint: Qt.rgba(0.204, 0.827, 0.6, 0.10)
                RowLayout {
                    spacing: 12
                    Icon { name: "devices"; size: 26; color: "#34D399" }
                    Help {
                        color: Theme.text
                        text: "Sua conta vive enquanto existir um aparelho com ela. Cada aparelho tem chaves próprias, recebe as mensagens e pode ser removido a qualquer momento."
                    }
                }
            }

            SectionTitle {
                objectName: "devicesTitle"
                text: "Aparelhos com esta conta (" + vm.deviceCount + "/5)"
            }
            Repeater {
                objectName: "deviceTiles"
                model: vm.devices
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: 64
                    radius: 10
                    color: "#1C1C1C"
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 14
                        anchors.rightMargin: 8
                        spacing: 12
                        Icon { name: modelData.isPhone ? "smartphone" : "computer"; size: 26; color: "#A3A3A3" }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                Layout.fillWidth: true
                                text: modelData.title
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.text
                                font.pixelSize: 15
                            }
                            Text { text: modelData.since; color: "#A3A3A3"; font.pixelSize: 13 }
                        }
                        IconButton {
                            visible: !modelData.isThis
                            iconName: "block"
                            iconColor: "#FF5A5F"
                            tip: "Remover da conta"
                            onClicked: page.confirmRevoke(modelData.id, modelData.name)
                        }
                    }
                }
            }

            SectionTitle { text: "Adicionar um aparelho a esta conta" }
            Help {
                text: "Gere um código aqui e leia-o no aparelho novo (câmera / Google Lens), em \"Entrar em uma conta existente\". O código não contém nenhum segredo e expira em 10 minutos."
            }
            Card {
                objectName: "requestCard"
                visible: vm.hasRequest
                tint: Qt.rgba(0.961, 0.722, 0.239, 0.12)
                Text {
                    objectName: "requestTitle"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.pixelSize: 15
                    text: "\"" + vm.requestName + "\" quer entrar nesta conta"
                }
                Help { text: "Confira se o código abaixo é o MESMO mostrado no aparelho novo:" }
                Code { objectName: "requestCode"; text: vm.requestCode }
                RowLayout {
                    spacing: 10
                    Button {
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: "Recusar"
                        enabled: !vm.busy
                        onClicked: vm.cancelOffer()
                    }
                    Button {
                        objectName: "approveButton"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: "Os códigos batem — Aprovar"
                        enabled: !vm.busy
                        Material.background: "#34D399"
                        Material.foreground: "#0B0B0B"
                        onClicked: vm.approve()
                    }
                }
            }
            IconTextButton {
                objectName: "generateButton"
                iconName: "qr_code_2"
                visible: !vm.hasRequest && vm.offerText.length === 0
                enabled: vm.canGenerate
                text: "Gerar código de vínculo"
                onClicked: vm.generate()
            }
            Card {
                objectName: "offerCard"
                visible: !vm.hasRequest && vm.offerText.length > 0
                Rectangle {
                    Layout.alignment: Qt.AlignHCenter
                    width: 240; height: 240
                    radius: 8
                    color: "white"
                    QrCode {
                        objectName: "offerQr"
                        anchors.fill: parent
                        anchors.margins: 8
                        text: vm.offerText
                        color: "black"
                        backgroundColor: "white"
                    }
                }
                TextEdit {
                    objectName: "offerText"
                    Layout.fillWidth: true
                    readOnly: true
                    selectByMouse: true
                    wrapMode: Text.WrapAnywhere
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    font.pixelSize: 11
                    color: "#A3A3A3"
                    text: vm.offerText
                }
                RowLayout {
                    Button { text: "Copiar"; onClicked: vm.copyText(vm.offerText) }
                    Button { text: "Cancelar"; flat: true; onClicked: vm.cancelOffer() }
                }
                RowLayout {
                    BusyIndicator { running: true; implicitWidth: 24; implicitHeight: 24 }
                    Help { text: "Aguardando o aparelho novo…" }
                }
            }

            Rectangle { Layout.fillWidth: true; height: 1; color: "#222222"; Layout.topMargin: 8 }
            SectionTitle { text: "Entrar em uma conta existente com ESTE aparelho" }
            Help {
                text: "Cole o código gerado no outro aparelho. A conta atual deste aparelho (contatos e conversas) será substituída pela conta vinculada."
            }
            Card {
                objectName: "waitingCard"
                visible: vm.joining
                tint: Qt.rgba(0.239, 0.545, 1, 0.12)
                Help {
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.text
                    text: "No outro aparelho, confira se aparece este código e toque em Aprovar:"
                }
                Code { objectName: "joinCode"; text: vm.joinCode }
                RowLayout {
                    Layout.alignment: Qt.AlignHCenter
                    BusyIndicator { running: vm.joining; implicitWidth: 24; implicitHeight: 24 }
                    Help { Layout.fillWidth: false; text: "Aguardando aprovação…" }
                }
                Button { Layout.alignment: Qt.AlignHCenter; text: "Cancelar"; flat: true; onClicked: vm.cancelJoin() }
            }
            ColumnLayout {
                visible: !vm.joining
                Layout.fillWidth: true
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        id: offerField
                        objectName: "offerField"
                        Layout.fillWidth: true
                        placeholderText: "Código de vínculo (qzpair1:...)"
                    }
                    IconButton {
                        iconName: "content_paste"
                        tip: "Colar"
                        onClicked: {
                            const pasted = vm.clipboardText()
                            if (pasted.length > 0) offerField.text = pasted
                        }
                    }
                }
                Button {
                    objectName: "joinButton"
                    text: "Pedir para entrar"
                    enabled: !vm.busy
                    onClicked: vm.join(offerField.text)
                }
            }

            Rectangle { Layout.fillWidth: true; height: 1; color: "#222222"; Layout.topMargin: 8 }
            SectionTitle { text: "Frase de recuperação (último recurso)" }
            Help {
                text: "Use só se perder TODOS os aparelhos: ela restaura a sua identidade (os contatos continuam te achando), mas não o histórico de conversas."
            }
            TextEdit {
                objectName: "phraseText"
                visible: vm.showPhrase
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.family: "monospace"
                font.pixelSize: 14
                color: "#3D8BFF"
                text: vm.phrase
            }
            Button {
                objectName: "showPhraseButton"
                visible: !vm.showPhrase
                enabled: !vm.busy
                text: "Mostrar minha frase de recuperação"
                icon.color: "#F5B83D"
                onClicked: vm.reveal(page)
            }
            Text {
                objectName: "phraseError"
                visible: vm.phraseError.length > 0
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: "#FF5A5F"
                text: vm.phraseError
            }
            TextArea {
                id: restoreField
                objectName: "restoreField"
                Layout.fillWidth: true
                Layout.maximumHeight: 2 * 26 + 20
                wrapMode: TextEdit.Wrap
                placeholderText: "Restaurar conta com a frase"
            }
            Button {
                objectName: "restoreButton"
                text: "Restaurar e substituir a conta deste aparelho"
                enabled: !vm.busy
                onClicked: page.confirmRestore(restoreField.text)
            }
        }
    }

    function confirmRevoke(deviceId, name) {
        Dialogs.confirmDialog(page, "Remover \"" + name + "\"?",
                              "O aparelho deixa de receber suas mensagens e apaga a conta dele assim que receber o aviso. Não é possível desfazer: para voltar, ele precisa ser vinculado de novo.",
                              "Remover", true).then(function (ok) { if (ok) vm.revoke(deviceId, name) })
    }
    // The old identity is gone for good once replaced: ask first.
    function confirmRestore(text) {
        if (text.trim().length === 0 || vm.busy) return
        Dialogs.confirmDialog(page, "Substituir a conta deste aparelho?",
                              "Este aparelho passa a usar a conta da frase. A conta atual sai daqui e, se só existe neste aparelho e a frase dela não foi anotada, se perde para sempre.",
                              "Substituir", true).then(function (ok) { if (ok) vm.restore(text) })
    }
}
