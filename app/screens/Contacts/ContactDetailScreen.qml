import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Contacts
import Brindamel.Widgets
import Brindamel.Screens.Chat
import Brindamel.Screens.Calls
import Brindamel.Screens.Media
import Brindamel.Screens.Groups
import Brindamel.Screens.Profile

// One account of another person: who it is, what the user shares with it, and what the user
// can do about it. A "group_" key shows the group's page instead.
Page {
    id: page
    objectName: "contactDetailScreen"
    property string accountKey
    property string fallbackName
    property var closeCallback: null
    property var openChatCallback: null

    // Sized by its navigator; a fixed hint keeps the wrapped texts from sizing the page.
    implicitWidth: 360
    background: Rectangle { color: Theme.windowBackground }

    ContactDetailViewModel {
        id: vm
        accountKey: page.accountKey
        fallbackName: page.fallbackName
    }

    function leave() {
        if (page.closeCallback) page.closeCallback()
        else if (page.StackView.view) page.StackView.view.pop()
    }
    function confirm(title, message, label, action) {
        Dialogs.confirmDialog(page, title, message, label, true).then(function(ok) { if (ok) action() })
    }
    // The navigator the page stands in; a page shown as a pane of the wide layout has none of its
    // own and opens pages on the application's.
    function navigator() { return page.StackView.view || AppNavigatorKey.navigator }
    function openPage(component, properties) {
        const view = page.navigator()
        if (view) view.push(component, properties)
    }
    function openChat() {
        if (page.openChatCallback) { page.openChatCallback({id: vm.accountKey, name: vm.conversationName}); return }
        page.openPage(chatPage, {conversationKey: vm.accountKey, conversationName: vm.conversationName})
    }
    // By address, not as components of this page: pushed on the application's navigator, a page
    // made in this page's context would lose it when the wide layout showing this pane is rebuilt.
    readonly property url chatPage: "qrc:/qt/qml/Brindamel/Screens/Chat/ChatScreen.qml"
    readonly property url safetyPage: "qrc:/qt/qml/Brindamel/Screens/Profile/SafetyNumberScreen.qml"

    Loader {
        anchors.fill: parent
        active: vm.isGroupKey
        visible: active
        sourceComponent: GroupDetailScreen { groupId: vm.groupId }
    }

    header: ToolBar {
        visible: !vm.isGroupKey
        Material.background: Theme.windowBackground
        RowLayout {
            anchors.fill: parent
            IconButton {
                objectName: "contactClose"
                iconName: page.closeCallback ? "close" : "arrow_back"
                text: page.closeCallback ? "Fechar" : "Voltar"
                tip: page.closeCallback ? "Fechar" : ""
                onClicked: page.leave()
            }
            Label { text: "Dados do contato"; font.bold: true; font.pixelSize: 18; Layout.fillWidth: true }
            IconButton {
                objectName: "nicknameAction"
                visible: vm.isContact
                iconName: "edit"
                tip: "Apelido"
                onClicked: nicknameDialog.openWith(vm.nickname)
            }
        }
    }

    // Tab walks the page; the page scrolls to the focused item.
    FollowFocus { flickable: scroll.contentItem }
    ScrollView {
        id: scroll
        objectName: "contactDetailScroll"
        anchors.fill: parent
        visible: !vm.isGroupKey
        contentWidth: availableWidth
        ReadableWidth {
            width: scroll.availableWidth
            height: column.implicitHeight + 32
            ColumnLayout {
                id: column
                width: parent.width
                spacing: 12

                // Head: avatar, name, profile line, presence.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: column.width
                    Layout.topMargin: 16
                    spacing: 6
                    Avatar {
                        Layout.alignment: Qt.AlignHCenter
                        name: vm.shownName
                        radius: 48
                        base64Image: vm.avatarBase64
                    }
                    Label {
                        objectName: "contactTitle"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: column.width - 32
                        text: vm.shownName
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 24
                        font.bold: true
                        color: "white"
                    }
                    Label {
                        objectName: "contactSubtitle"
                        Layout.alignment: Qt.AlignHCenter
                        visible: text.length > 0
                        text: vm.subtitle
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                    }
                    StatusPill {
                        objectName: "contactStatus"
                        Layout.alignment: Qt.AlignHCenter
                        label: vm.statusText
                        dotColor: vm.online ? "#34D399" : "#6B6B6B"
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 12
                    QuickAction { objectName: "messageAction"; icon: "chat"; label: "Mensagem"; onTapped: page.openChat() }
                    QuickAction {
                        objectName: "callAction"
                        icon: "call"
                        label: "Ligar"
                        onTapped: CallRoutes.start(page, vm.accountKey, vm.conversationName, "voice")
                    }
                }

                Card {
                    visible: !vm.isContact
                    ItemDelegate {
                        // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        objectName: "saveContactTile"
                        Layout.fillWidth: true
                        contentItem: Column {
                            IconLabel { icon: "person_add"; text: "Salvar nos contatos"; color: Theme.accent; iconSize: 20 }
                            Label { text: "Para encontrar a pessoa e colocá-la em grupos"; color: Theme.secondaryText; font.pixelSize: 12 }
                        }
                        onClicked: addDialog.openWith("")
                    }
                }

                SharedContentCard {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    conversationKey: vm.accountKey
                    title: vm.shownName
                }

                Card {
                    title: vm.groupsTitle
                    Label {
                        visible: vm.groupRows.length === 0
                        text: "Vocês não estão em nenhum grupo juntos."
                        color: Theme.secondaryText
                        Layout.margins: 12
                    }
                    Repeater {
                        model: vm.groupRows
                        ItemDelegate {
                            // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                            focusPolicy: Qt.StrongFocus
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            objectName: "groupRow"
                            Layout.fillWidth: true
                            enabled: modelData.conversationKey.length > 0
                            contentItem: RowLayout {
                                spacing: 12
                                Avatar { name: modelData.name; radius: 20; base64Image: modelData.imageBase64; isGroup: true }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    Label { text: modelData.name; textFormat: Text.PlainText; elide: Text.ElideRight; Layout.fillWidth: true; color: "white" }
                                    Label { text: modelData.subtitle; textFormat: Text.PlainText; elide: Text.ElideRight; Layout.fillWidth: true; color: Theme.secondaryText; font.pixelSize: 12 }
                                }
                                Icon { name: "chevron_right"; color: Theme.secondaryText; size: 22 }
                            }
                            onClicked: page.openPage(chatPage, {conversationKey: modelData.conversationKey, conversationName: modelData.name})
                        }
                    }
                    Label {
                        objectName: "moreGroups"
                        visible: vm.moreGroupsText.length > 0
                        text: vm.moreGroupsText
                        color: Theme.secondaryText
                        Layout.margins: 12
                    }
                }

                Card {
                    title: "Privacidade"
                    ItemDelegate {
                        // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        objectName: "safetyTile"
                        Layout.fillWidth: true
                        contentItem: Column {
                            IconLabel { icon: "shield"; text: "Código de segurança"; color: "white"; iconSize: 20 }
                            Label { text: "Confira com a pessoa que os números são iguais"; color: Theme.secondaryText; font.pixelSize: 12 }
                        }
                        onClicked: page.openPage(safetyPage, {accountKey: vm.accountKey, conversationName: vm.conversationName})
                    }
                    SwitchDelegate {
                        // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        objectName: "muteSwitch"
                        Layout.fillWidth: true
                        text: "Silenciar notificações"
                        leftPadding: 48
                        Icon {
                            x: 14
                            anchors.verticalCenter: parent.verticalCenter
                            name: vm.muted ? "notifications_off" : "notifications"
                            size: 20
                        }
                        checked: vm.muted
                        onToggled: vm.setMuted(checked)
                    }
                    Item {
                        Layout.fillWidth: true
                        implicitHeight: idColumn.implicitHeight + 24
                        Icon {
                            id: idIcon
                            anchors.left: parent.left
                            anchors.leftMargin: 12
                            anchors.verticalCenter: parent.verticalCenter
                            name: "badge"
                            size: 20
                        }
                        Column {
                            id: idColumn
                            anchors.left: idIcon.right
                            anchors.leftMargin: 12
                            anchors.right: copyId.left
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Label { text: "ID da conta"; color: "white" }
                            Label {
                                objectName: "idText"
                                text: vm.idText
                                textFormat: Text.PlainText
                                maximumLineCount: 3
                                font.family: "monospace"
                                color: Theme.secondaryText
                                font.pixelSize: 12
                            }
                        }
                        IconButton {
                            id: copyId
                            objectName: "copyId"
                            anchors.right: parent.right
                            anchors.rightMargin: 4
                            anchors.verticalCenter: parent.verticalCenter
                            iconName: "content_copy"
                            tip: "Copiar ID"
                            onClicked: vm.copyId()
                        }
                    }
                }

                Card {
                    ItemDelegate {
                        // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        objectName: "deleteConversationTile"
                        Layout.fillWidth: true
                        text: "Apagar conversa"
                        Material.foreground: Theme.danger
                        contentItem: IconLabel { icon: "delete"; text: parent.text; color: Theme.danger; font: parent.font }
                        onClicked: page.confirm("Apagar conversa",
                            "Todas as mensagens, fotos e arquivos desta conversa serão apagados deste aparelho e dos seus outros aparelhos. Não dá para desfazer.",
                            "Apagar", function() { const notice = vm.deleteConversation(); page.leave(); SnackBars.show(notice) })
                    }
                    ItemDelegate {
                        // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        objectName: "deleteContactTile"
                        visible: vm.isContact
                        Layout.fillWidth: true
                        text: "Excluir contato"
                        Material.foreground: Theme.danger
                        contentItem: IconLabel { icon: "person_remove"; text: parent.text; color: Theme.danger; font: parent.font }
                        onClicked: page.confirm("Excluir contato", vm.deleteContactMessage, "Excluir",
                            function() { const notice = vm.deleteContact(); page.leave(); SnackBars.show(notice) })
                    }
                    ItemDelegate {
                        // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        objectName: "blockTile"
                        Layout.fillWidth: true
                        text: vm.blocked ? "Desbloquear" : "Bloquear"
                        Material.foreground: vm.blocked ? Theme.accent : Theme.danger
                        contentItem: IconLabel { icon: vm.blocked ? "lock_open" : "block"; text: parent.text; color: parent.Material.foreground; font: parent.font }
                        onClicked: {
                            if (vm.blocked) { vm.unblock(); return }
                            page.confirm(vm.blockTitle,
                                "Nada mais desta pessoa chega a nenhum dos seus aparelhos e ela deixa de ver quando você está on-line. Ela não é avisada.",
                                "Bloquear", function() { vm.block() })
                        }
                    }
                }
            }
        }
    }

    // A card of rows with an optional small upper-case title.
    component Card: Rectangle {
        id: card
        property string title
        default property alias rows: rows.data
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        color: Theme.surface
        radius: 14
        implicitHeight: rows.implicitHeight + (title.length > 0 ? 8 : 0)
        ColumnLayout {
            id: rows
            width: parent.width
            spacing: 0
            Label {
                visible: card.title.length > 0
                text: card.title.toUpperCase()
                color: Theme.secondaryText
                font.pixelSize: 11
                Layout.topMargin: 12
                Layout.leftMargin: 14
            }
        }
    }

    TextEntryDialog {
        id: nicknameDialog
        objectName: "nicknameDialog"
        title: "Apelido"
        placeholder: vm.nicknameHint
        help: vm.nicknameHelp
        onSaved: text => SnackBars.show(vm.saveNickname(text))
    }
    TextEntryDialog {
        id: addDialog
        objectName: "addContactDialog"
        title: "Salvar contato"
        placeholder: vm.shownName
        help: "Apelido opcional, só você vê."
        onSaved: text => SnackBars.show(vm.saveAsContact(text))
    }
}
