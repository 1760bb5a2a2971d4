import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Contacts
import Brindamel.Widgets
import Brindamel.Screens.Chat

// What a contact card holds before it becomes a contact, and the one next step it allows.
Page {
    id: page
    objectName: "contactPreviewScreen"
    // Loaded by ContactPreviewRoutes.openFromPayload before the page is shown.
    property ContactPreviewViewModel vm: ContactPreviewViewModel {}

    // Sized by its navigator; a fixed hint keeps the wrapped texts from sizing the page.
    implicitWidth: 360
    background: Rectangle { color: Theme.windowBackground }
    header: ToolBar {
        Material.background: Theme.windowBackground
        RowLayout {
            anchors.fill: parent
            IconButton { objectName: "previewBack"; iconName: "arrow_back"; text: "Voltar"; onClicked: page.StackView.view.pop() }
            Label { text: "Contato"; font.bold: true; font.pixelSize: 18; Layout.fillWidth: true }
        }
    }
    // The chat takes this page's place, so it is made from its address (in the navigator's
    // context): an object made from a component of this page would lose its bindings when the
    // page, replaced, is destroyed.
    function openChat() {
        const chat = page.vm.openChat()
        page.StackView.view.replace(page, Qt.resolvedUrl("qrc:/qt/qml/Brindamel/Screens/Chat/ChatScreen.qml"),
                                    {conversationKey: chat.key, conversationName: chat.name})
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ReadableWidth {
            width: scroll.availableWidth
            height: column.implicitHeight + 24 + 32
            ColumnLayout {
                id: column
                x: 20
                y: 24
                width: parent.width - 40
                spacing: 10

                Avatar {
                    Layout.alignment: Qt.AlignHCenter
                    name: page.vm.name
                    radius: 48
                    base64Image: page.vm.avatarBase64
                }
                Label {
                    objectName: "previewName"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: column.width
                    text: page.vm.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 24
                    font.bold: true
                    color: "white"
                }
                Label { Layout.alignment: Qt.AlignHCenter; text: "nome escolhido pela pessoa"; color: Theme.secondaryText }

                Rectangle {
                    Layout.fillWidth: true
                    color: "#1C1C1C"
                    radius: 14
                    implicitHeight: card.implicitHeight + 28
                    ColumnLayout {
                        id: card
                        x: 14; y: 14
                        width: parent.width - 28
                        spacing: 10
                        PreviewRow { icon: "key"; label: "Chave"; value: page.vm.shortKey; mono: true; objectName: "previewKey" }
                        PreviewRow { icon: "devices"; label: "Aparelhos"; value: page.vm.devicesText; objectName: "previewDevices" }
                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            Icon {
                                name: page.vm.verified ? "verified_user" : "warning"
                                color: page.vm.verified ? "#34D399" : "#F5B83D"
                                size: 20
                            }
                            Label {
                                objectName: "previewVerification"
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                font.pixelSize: 13
                                color: page.vm.verified ? Qt.rgba(1, 1, 1, 0.7) : "#F5B83D"
                                text: page.vm.verified
                                      ? "Cartão assinado pela própria conta: ninguém alterou no caminho."
                                      : "Cartão sem lista de aparelhos assinada (versão antiga ou só a chave). Dá para adicionar, mas só será possível conversar quando a pessoa mandar algo."
                            }
                        }
                    }
                }

                Label {
                    objectName: "previewSelf"
                    visible: page.vm.isSelf
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: "Este é o seu próprio cartão."
                    color: "#F5B83D"
                }
                ColumnLayout {
                    visible: !page.vm.isSelf && page.vm.known
                    Layout.fillWidth: true
                    Label {
                        objectName: "previewKnown"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        text: page.vm.knownText
                        color: "#34D399"
                    }
                    IconTextButton {
                        objectName: "previewOpenChat"
                        Layout.fillWidth: true
                        iconName: "chat"
                        text: "Abrir conversa"
                        highlighted: true
                        Material.accent: "#3D8BFF"
                        topPadding: 14
                        bottomPadding: 14
                        onClicked: page.openChat()
                    }
                }
                ColumnLayout {
                    visible: !page.vm.isSelf && !page.vm.known
                    Layout.fillWidth: true
                    Label { text: "Apelido (opcional)"; color: Theme.secondaryText; font.pixelSize: 12 }
                    TextField {
                        id: nickname
                        objectName: "previewNickname"
                        Layout.fillWidth: true
                        placeholderText: page.vm.name
                        font.capitalization: Font.MixedCase
                        inputMethodHints: Qt.ImhNoPredictiveText
                    }
                    Label {
                        text: "Só você vê. Sem apelido, aparece o nome que a pessoa escolheu."
                        color: Theme.secondaryText
                        font.pixelSize: 11
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                    }
                    IconTextButton {
                        objectName: "previewAdd"
                        Layout.fillWidth: true
                        iconName: "person_add"
                        text: "Adicionar aos contatos"
                        highlighted: true
                        Material.accent: "#3D8BFF"
                        topPadding: 14
                        bottomPadding: 14
                        onClicked: SnackBars.show(page.vm.add(nickname.text), SnackBars.Neutral)
                    }
                }
            }
        }
    }

    component PreviewRow: RowLayout {
        property string icon
        property string label
        property string value
        property bool mono: false
        Layout.fillWidth: true
        spacing: 10
        Icon { name: parent.icon; color: Theme.secondaryText; size: 20; Layout.alignment: Qt.AlignTop }
        Label { text: parent.label; color: Theme.secondaryText; Layout.preferredWidth: 78; Layout.alignment: Qt.AlignTop | Qt.AlignLeft }
        Label {
            objectName: parent.objectName + "Value"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
            text: parent.value
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "white"
            font.pixelSize: 13
            font.family: parent.mono ? "monospace" : Qt.application.font.family
        }
    }
}
