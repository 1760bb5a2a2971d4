import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Groups
import Brindamel.Widgets
import Brindamel.Screens.Chat
import Brindamel.Screens.Media

// One group: its header and the user's standing in it, members with their roles and the admin
// actions on them, editing, and the way out.
Page {
    id: page
    objectName: "groupDetailScreen"
    property string groupId
    property var closeCallback: null
    property var memberOpenCallback: null

    // Sized by its navigator; a fixed hint keeps the wrapped texts from sizing the page.
    implicitWidth: 360
    background: Rectangle { color: Theme.windowBackground }

    GroupDetailViewModel { id: vm; groupId: page.groupId }

    function leave() {
        if (page.closeCallback) page.closeCallback()
        else if (page.StackView.view) page.StackView.view.pop()
    }
    function pickPhoto() {
        AvatarPicker.pickImageAsBase64(page, function(image) { if (image) vm.setImage(image) })
    }
    // The picker's pages go on the navigator, under the modal edit dialog: the dialog steps aside
    // while the user picks and comes back with the name as it was typed, whether a picture was
    // chosen or not. The picture waits in the dialog for "Salvar", as the name does.
    function pickPhotoWhileEditing() {
        editDialog.close()
        AvatarPicker.pickImageAsBase64(page, function(image) {
            // The picker answers even when the page went meanwhile: there is nothing to come back to.
            if (!page || !editDialog) return
            if (image) vm.stageImage(image)
            if (vm.exists && vm.canAdminister) {
                editDialog.open()
                nameField.forceActiveFocus()
            }
        })
    }
    function confirm(title, message, label, action) {
        Dialogs.confirmDialog(page, title, message, label, true).then(function(ok) { if (ok) action() })
    }
    function openMember(key, name) {
        if (page.memberOpenCallback) { page.memberOpenCallback(key, name); return }
        page.StackView.view.push(Qt.resolvedUrl("qrc:/qt/qml/Brindamel/Screens/Contacts/ContactDetailScreen.qml"),
                                 {accountKey: key, fallbackName: name})
    }
    Component { id: chatPage; ChatScreen {} }

    header: ToolBar {
        Material.background: Theme.windowBackground
        RowLayout {
            anchors.fill: parent
            IconButton {
                objectName: "groupClose"
                iconName: page.closeCallback ? "close" : "arrow_back"
                text: page.closeCallback ? "Fechar" : "Voltar"
                tip: page.closeCallback ? "Fechar" : ""
                onClicked: page.leave()
            }
            Label { text: vm.exists ? "Dados do grupo" : ""; font.bold: true; font.pixelSize: 18; Layout.fillWidth: true }
            IconButton {
                objectName: "editGroup"
                visible: vm.exists && vm.canAdminister
                iconName: "edit"
                tip: "Editar grupo"
                onClicked: { nameField.text = vm.name; vm.beginEdit(); editDialog.open(); nameField.forceActiveFocus() }
            }
        }
    }

    EmptyState {
        objectName: "groupGone"
        visible: !vm.exists
        anchors.fill: parent
        icon: "group"
        text: "Este grupo não existe mais neste aparelho."
    }

    // Tab walks the page; the page scrolls to the focused item.
    FollowFocus { flickable: scroll.contentItem }
    ScrollView {
        id: scroll
        anchors.fill: parent
        visible: vm.exists
        contentWidth: availableWidth
        ReadableWidth {
            width: scroll.availableWidth
            height: column.implicitHeight + 32
            ColumnLayout {
                id: column
                width: parent.width
                spacing: 12

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: column.width
                    Layout.topMargin: 16
                    spacing: 6
                    Avatar {
                        objectName: "groupAvatar"
                        Layout.alignment: Qt.AlignHCenter
                        name: vm.name
                        radius: 48
                        base64Image: vm.imageBase64
                        isGroup: true
                        badge: vm.canAdminister ? cameraBadge : null
                        onTapped: if (vm.canAdminister) page.pickPhoto()
                    }
                    Component {
                        id: cameraBadge
                        Rectangle {
                            objectName: "cameraBadge"
                            width: 30; height: 30; radius: 15
                            color: "#3D8BFF"
                            border.color: "#151515"
                            border.width: 3
                            Icon { anchors.centerIn: parent; name: "photo_camera"; size: 18; color: "white" }
                        }
                    }
                    Label {
                        objectName: "groupTitle"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: column.width - 32
                        text: vm.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 24
                        font.bold: true
                        color: "white"
                    }
                    Label { Layout.alignment: Qt.AlignHCenter; text: vm.subtitle; color: Theme.secondaryText }
                    StatusPill {
                        objectName: "groupStatus"
                        Layout.alignment: Qt.AlignHCenter
                        label: vm.statusText
                        dotColor: vm.isKicked ? "#FF5A5F" : "#3D8BFF"
                    }
                }

                // Equal shares of the tiles shown, placed by a positioner: a row layout that saw the
                // add tile appear before the page had its width kept that tile at no width on the
                // first tile's edge, its icon half outside.
                Row {
                    id: quickActions
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 12
                    readonly property int shown: addAction.visible ? 3 : 2
                    readonly property real tileWidth: Math.max(0, (width - spacing * (shown - 1)) / shown)
                    QuickAction {
                        objectName: "groupChatAction"
                        width: quickActions.tileWidth
                        icon: "chat"
                        label: "Conversa"
                        enabled: vm.hasConversation
                        onTapped: {
                            if (page.closeCallback) page.closeCallback()
                            else page.StackView.view.push(chatPage, {conversationKey: "group_" + vm.groupId, conversationName: vm.name})
                        }
                    }
                    QuickAction {
                        objectName: "groupMuteAction"
                        width: quickActions.tileWidth
                        icon: vm.muted ? "notifications_off" : "notifications"
                        label: vm.muted ? "Silenciado" : "Silenciar"
                        highlighted: vm.muted
                        onTapped: vm.toggleMuted()
                    }
                    QuickAction {
                        id: addAction
                        objectName: "groupAddAction"
                        width: quickActions.tileWidth
                        visible: vm.canAdminister
                        icon: "person_add"
                        label: "Adicionar"
                        onTapped: sheet.open()
                    }
                }

                SharedContentCard {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    conversationKey: "group_" + vm.groupId
                    title: vm.name
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    color: Theme.surface
                    radius: 14
                    implicitHeight: members.implicitHeight + 16
                    ColumnLayout {
                        id: members
                        width: parent.width
                        spacing: 0
                        Label {
                            objectName: "membersTitle"
                            text: vm.membersTitle.toUpperCase()
                            color: Theme.secondaryText
                            font.pixelSize: 11
                            Layout.topMargin: 12
                            Layout.leftMargin: 14
                        }
                        TextField {
                            objectName: "memberSearch"
                            visible: vm.showSearch
                            Layout.fillWidth: true
                            Layout.margins: 8
                            placeholderText: "Buscar participante"
                            onTextChanged: vm.searchText = text
                        }
                        ItemDelegate {
                            // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                            focusPolicy: Qt.StrongFocus
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            objectName: "addMemberTile"
                            visible: vm.canAdminister
                            Layout.fillWidth: true
                            text: "Adicionar participante"
                            Material.foreground: Theme.accent
                            contentItem: IconLabel { icon: "person_add"; text: parent.text; color: Theme.accent; font: parent.font }
                            onClicked: sheet.open()
                        }
                        Repeater {
                            model: vm.members
                            ItemDelegate {
                                // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                                focusPolicy: Qt.StrongFocus
                                Keys.onReturnPressed: clicked()
                                Keys.onEnterPressed: clicked()
                                id: row
                                objectName: "memberRow"
                                Layout.fillWidth: true
                                enabled: true
                                onClicked: if (!model.isMe) page.openMember(model.accountKey, model.name)
                                contentItem: RowLayout {
                                    spacing: 12
                                    Avatar {
                                        name: model.avatarName
                                        radius: 20
                                        base64Image: model.avatarBase64
                                        badge: model.online ? onlineDot : null
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        RowLayout {
                                            Layout.fillWidth: true
                                            Label { text: model.name; textFormat: Text.PlainText; elide: Text.ElideRight; color: "white"; Layout.maximumWidth: 360 }
                                            RoleBadge {
                                                visible: model.role.length > 0
                                                label: model.role
                                                tint: model.role === "Criador" ? "#F5B83D" : "#3D8BFF"
                                            }
                                            Item { Layout.fillWidth: true }
                                        }
                                        Label {
                                            visible: !model.isMe && !model.isContact
                                            text: "Não está nos seus contatos"
                                            color: Theme.secondaryText
                                            font.pixelSize: 12
                                        }
                                    }
                                    IconButton {
                                        objectName: "memberMenuButton"
                                        visible: model.canManage
                                        iconName: "more_vert"
                                        text: "Opções do participante"
                                        onClicked: menu.open()
                                        Menu {
                                            id: menu
                                            // Opens leftwards from the button at the row's end.
                                            width: 240
                                            x: parent.width - width
                                            y: parent.height
                                            MenuItem {
                                                objectName: "promoteItem"
                                                text: "Tornar admin"
                                                visible: model.canPromote
                                                height: visible ? implicitHeight : 0
                                                onTriggered: vm.promote(model.accountKey)
                                            }
                                            MenuItem {
                                                objectName: "kickItem"
                                                text: "Remover do grupo"
                                                visible: model.canRemove
                                                height: visible ? implicitHeight : 0
                                                Material.foreground: Theme.danger
                                                onTriggered: {
                                                    const key = model.accountKey
                                                    const name = model.name
                                                    page.confirm("Remover " + name + "?",
                                                        "O grupo troca de chave: " + name + " deixa de receber e de ler as mensagens novas.",
                                                        "Remover", function() { vm.kick(key, name) })
                                                }
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
                Component {
                    id: onlineDot
                    Rectangle { width: 11; height: 11; radius: 5.5; color: "#34D399"; border.color: "#1C1C1C"; border.width: 2 }
                }

                RowLayout {
                  Layout.fillWidth: true
                  Layout.leftMargin: 20
                  Layout.rightMargin: 20
                  spacing: 8
                  Icon { name: "lock"; size: 16; color: Theme.secondaryText; Layout.alignment: Qt.AlignTop }
                  Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    font.pixelSize: 12
                    text: "Mensagens cifradas de ponta a ponta. Quando alguém sai ou é removido, o grupo troca de chave e a pessoa não lê mais nada novo."
                  }
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    color: Theme.surface
                    radius: 14
                    implicitHeight: exitTile.implicitHeight
                    ItemDelegate {
                        // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        id: exitTile
                        objectName: "exitTile"
                        width: parent.width
                        text: vm.isKicked ? "Apagar grupo deste aparelho" : "Sair do grupo"
                        Material.foreground: Theme.danger
                        contentItem: IconLabel { icon: vm.isKicked ? "delete" : "logout"; text: exitTile.text; color: Theme.danger; font: exitTile.font }
                        background: Rectangle { radius: 14; color: exitTile.down ? Theme.raisedSurface : "transparent" }
                        onClicked: {
                            if (vm.isKicked) {
                                page.confirm("Apagar grupo?", "O grupo e as mensagens dele somem deste aparelho e dos seus outros aparelhos.",
                                            "Apagar", function() { vm.deleteFromDevice(); page.leave() })
                            } else {
                                page.confirm("Sair do grupo?", vm.leaveMessage, "Sair", function() { vm.leave(); page.leave() })
                            }
                        }
                    }
                }
            }
        }
    }

    Dialog {
        id: editDialog
        objectName: "editGroupDialog"
        title: "Editar grupo"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, page.width - 48)
        modal: true
        // Dark over the dark pages, as every dialog of the program.
        Overlay.modal: Rectangle { color: "#99000000" }
        Material.background: Theme.surface
        contentItem: ColumnLayout {
            // The picture as it will be saved.
            Avatar {
                objectName: "editGroupAvatar"
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 8
                name: nameField.text.trim().length > 0 ? nameField.text : vm.name
                radius: 32
                base64Image: vm.editImageBase64
                isGroup: true
            }
            Label { text: "Nome do grupo"; color: Theme.secondaryText; font.pixelSize: 12 }
            TextField { id: nameField; objectName: "groupNameField"; Layout.fillWidth: true }
            RowLayout {
                IconTextButton {
                    objectName: "changeGroupPhoto"
                    iconName: "photo_camera"
                    text: "Trocar foto"
                    flat: true
                    onClicked: page.pickPhotoWhileEditing()
                }
                // The dialog stays: the name being typed is still to be saved or cancelled.
                Button {
                    objectName: "removeGroupPhoto"
                    visible: vm.editImageBase64.length > 0
                    text: "Remover foto"
                    flat: true
                    Material.foreground: Theme.danger
                    onClicked: { vm.stageImage(""); nameField.forceActiveFocus() }
                }
            }
        }
        footer: DialogButtonBox {
            Button { objectName: "cancelGroupEdit"; text: "Cancelar"; flat: true; onClicked: { vm.cancelEdit(); editDialog.close() } }
            Button { objectName: "saveGroupName"; text: "Salvar"; highlighted: true; onClicked: { vm.saveEdit(nameField.text); editDialog.close() } }
        }
    }

    // Over the whole window, whichever pane shows this page: a sheet 0.6 of the window high.
    BottomSheet {
        id: sheet
        objectName: "addMemberSheet"
        parent: Overlay.overlay
        width: parent ? parent.width : 640
        ColumnLayout {
            width: parent.width - 24
            x: 12
            height: (sheet.parent ? sheet.parent.height : 600) * 0.6 - 40
            Label { text: "Adicionar participante"; font.bold: true; font.pixelSize: 18 }
            Label {
                objectName: "noCandidates"
                visible: vm.candidates.length === 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: "Todos os seus contatos já estão neste grupo."
                color: Theme.secondaryText
            }
            ListView {
                visible: vm.candidates.length > 0
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: vm.candidates
                delegate: ItemDelegate {
                    width: ListView.view.width
                    contentItem: RowLayout {
                        spacing: 12
                        Avatar { name: modelData.name; radius: 20; base64Image: modelData.avatarBase64 }
                        Label { text: modelData.name; textFormat: Text.PlainText; elide: Text.ElideRight; Layout.fillWidth: true; color: "white" }
                        Icon { name: "add_circle_outline"; color: "#3D8BFF"; size: 24 }
                    }
                    onClicked: { sheet.close(); vm.addMember(modelData.accountKey, modelData.name) }
                }
            }
        }
    }
}
