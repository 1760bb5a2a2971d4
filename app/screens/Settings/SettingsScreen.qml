import QtQuick
import Brindamel.Screens.Settings
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Devices
import Brindamel.Screens.Profile
import Brindamel.Screens.Requests
import Brindamel.Screens.Relays

// "Configurações": everything of the active account and of this device.
Page {
    id: page
    objectName: "settingsScreen"
    readonly property alias viewModel: vm
    // The root view's security service, from the page's ancestors unless given.
    property QtObject security: findSecurity()
    // The texts of buttons read as written, not in capitals.
    background: Rectangle { color: "#151515" }

    function findSecurity() {
        for (let p = page.parent; p; p = p.parent) {
            if (p.security) return p.security
        }
        return null
    }

    SettingsViewModel {
        id: vm
        objectName: "settingsViewModel"
        security: page.security
        onPhraseFlowRequested: page.runPhraseFlow()
        onUpdateDialogRequested: UpdateDialogs.show(page)
        onAskRequested: (id, kind, args) => page.ask(id, kind, args)
    }

    function push(component) {
        if (StackView.view) StackView.view.push(component)
    }
    function runPhraseFlow() {
        PhraseBackupFlow.show(page)
    }

    Component { id: identityPage; IdentityScreen {} }
    Component { id: devicesPage; AccountSyncScreen {} }
    Component { id: blockedPage; BlockedAccountsScreen {} }
    Component { id: notificationsPage; NotificationSettingsScreen {} }
    Component { id: relaysPage; RelaysScreen {} }

    header: ToolBar {
        Material.background: "#151515"
        RowLayout {
            anchors.fill: parent
            IconButton {
                objectName: "settingsBack"
                iconName: "arrow_back"
                text: "Voltar"
                onClicked: if (page.StackView.view) page.StackView.view.pop()
            }
            Label { text: "Configurações"; font.pixelSize: 20; font.weight: Font.DemiBold; Layout.fillWidth: true }
        }
    }

    component SettingRow: ItemDelegate {
        // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
        focusPolicy: Qt.StrongFocus
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        id: tile
        property string key
        property string glyph
        property bool danger: false
        readonly property var info: { vm.revision; return vm.row(key) }
        objectName: "row_" + key
        Layout.fillWidth: true
        visible: info.visible !== false
        // Grows with a subtitle that wraps on a narrow window.
        implicitHeight: Math.max(64, implicitContentHeight + topPadding + bottomPadding)
        contentItem: RowLayout {
            spacing: 14
            Rectangle {
                width: 40; height: 40; radius: 10
                color: tile.danger ? Qt.rgba(1, 0.353, 0.373, 0.14) : "#242424"
                Icon {
                    anchors.centerIn: parent
                    name: tile.glyph
                    size: 22
                    color: tile.danger ? "#FF5A5F" : tile.info.attention ? "#F5B83D" : "#A3A3A3"
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "title"
                    Layout.fillWidth: true
                    text: tile.info.title || ""
                    color: tile.danger ? "#FF5A5F" : "#F5F5F5"
                    font.pixelSize: 15
                    // A long title on a narrow window takes a second line: cut, it would hide
                    // what the row does (the emergency rows above all).
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "subtitle"
                    Layout.fillWidth: true
                    text: tile.info.subtitle || ""
                    textFormat: Text.PlainText
                    color: tile.info.attention ? "#F5B83D" : "#A3A3A3"
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
            }
            Icon { name: "chevron_right"; color: "#6B6B6B"; size: 24 }
        }
        FocusRing {}
    }

    component SwitchRow: ItemDelegate {
        // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
        focusPolicy: Qt.StrongFocus
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        id: switchTile
        property string title
        property string explanation
        property string glyph
        property bool on
        signal flipped(bool value)
        Layout.fillWidth: true
        // Grows with an explanation that wraps on a narrow window.
        implicitHeight: Math.max(72, implicitContentHeight + topPadding + bottomPadding)
        onClicked: flipped(!on)
        FocusRing {}
        contentItem: RowLayout {
            spacing: 14
            Rectangle {
                width: 40; height: 40; radius: 10
                color: "#242424"
                Icon { anchors.centerIn: parent; name: switchTile.glyph; size: 22; color: "#A3A3A3" }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { Layout.fillWidth: true; text: switchTile.title; color: "#F5F5F5"; font.pixelSize: 15; wrapMode: Text.Wrap }
                Text { Layout.fillWidth: true; text: switchTile.explanation; color: "#A3A3A3"; font.pixelSize: 13; wrapMode: Text.Wrap }
            }
            Switch {
                // The row takes the focus and Enter; the switch is only its mark.
                focusPolicy: Qt.NoFocus
                checked: switchTile.on
                onToggled: switchTile.flipped(checked)
            }
        }
    }

    component Group: ColumnLayout {
        id: group
        property string title
        default property alias rows: card.data
        Layout.fillWidth: true
        spacing: 6
        Text {
            visible: group.title.length > 0
            Layout.leftMargin: 6
            text: group.title.toUpperCase()
            color: "#A3A3A3"
            font.pixelSize: 12
            font.letterSpacing: 1
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: card.implicitHeight
            radius: 14
            color: "#1C1C1C"
            clip: true
            ColumnLayout { id: card; width: parent.width; spacing: 0 }
        }
    }

    // Tab walks the page; the page scrolls to the focused item.
    FollowFocus { flickable: scroller }
    Flickable {
        id: scroller
        objectName: "settingsScroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 16
            width: Math.min(parent.width - 32, 760)
            spacing: 18

            ItemDelegate {
                // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                focusPolicy: Qt.StrongFocus
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                objectName: "profileCard"
                Layout.fillWidth: true
                implicitHeight: 92
                background: Rectangle { radius: 14; color: "#1C1C1C" }
                onClicked: page.push(identityPage)
                FocusRing { radius: 16 }
                contentItem: RowLayout {
                    spacing: 16
                    Avatar { radius: 30; name: vm.displayName; base64Image: vm.avatarBase64 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Text {
                            objectName: "profileName"
                            Layout.fillWidth: true
                            text: vm.displayName.length > 0 ? vm.displayName : "Sem nome"
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: "#F5F5F5"
                            font.pixelSize: 18
                            font.weight: Font.DemiBold
                        }
                        Text {
                            text: vm.shortAccountId
                            color: "#A3A3A3"
                            font.family: "monospace"
                            font.pixelSize: 12
                        }
                    }
                    Icon { name: "qr_code_2"; color: "#A3A3A3"; size: 26 }
                }
            }

            Group {
                title: "Contas neste aparelho"
                visible: vm.hasProfiles
                AccountList { Layout.fillWidth: true }
            }

            Group {
                title: "Conta"
                SettingRow { key: "devices"; glyph: "devices"; onClicked: page.push(devicesPage) }
                SettingRow { key: "phrase"; glyph: "key"; onClicked: page.runPhraseFlow() }
                SettingRow { key: "export"; glyph: "upload"; onClicked: vm.exportBackup() }
                SettingRow { key: "import"; glyph: "download"; onClicked: vm.importBackup() }
            }

            Group {
                title: "Privacidade e segurança"
                SettingRow { key: "keystore"; glyph: "warning"; onClicked: vm.setNewPin() }
                SwitchRow {
                    objectName: "switch_showOnline"
                    title: "Mostrar quando estou online"
                    explanation: "Desligado, ninguém vê se você está conectado. As mensagens chegam igual."
                    glyph: "visibility"
                    on: vm.showOnline
                    onFlipped: (value) => vm.setShowOnline(value)
                }
                SwitchRow {
                    objectName: "switch_contactsOnly"
                    title: "Só meus contatos podem me escrever"
                    explanation: "Ligado, ninguém de fora consegue abrir conversa, nem com o seu link. Desligado, quem tem o seu link atual cai em Solicitações."
                    glyph: "mail_lock"
                    on: vm.contactsOnly
                    onFlipped: (value) => vm.setContactsOnly(value)
                }
                SwitchRow {
                    objectName: "switch_callsForceRelay"
                    title: "Chamadas sempre pelo servidor"
                    explanation: "Esconde o seu endereço de internet de quem você liga. A chamada continua cifrada de ponta a ponta, mas pode ficar um pouco mais lenta."
                    glyph: "shield"
                    on: vm.callsForceRelay
                    onFlipped: (value) => vm.setCallsForceRelay(value)
                }
                SettingRow { key: "blocked"; glyph: "block"; onClicked: page.push(blockedPage) }
                SettingRow { key: "pin"; glyph: "pin"; onClicked: vm.pinRow() }
                SettingRow { key: "timer"; glyph: "timer"; onClicked: timerDialog.open() }
                SettingRow { key: "inactivity"; glyph: "hourglass_empty"; onClicked: inactivityDialog.open() }
            }

            Group {
                title: "Notificações"
                SettingRow { key: "notifications"; glyph: "notifications"; onClicked: page.push(notificationsPage) }
            }

            Group {
                title: "Rede"
                SwitchRow {
                    objectName: "switch_mailbox"
                    title: "Usar relays"
                    explanation: "Entregam mensagens cifradas quando o contato está offline"
                    glyph: "cloud"
                    on: vm.mailboxEnabled
                    onFlipped: (value) => vm.setMailboxEnabled(value)
                }
                SettingRow { key: "relays"; glyph: "dns"; onClicked: page.push(relaysPage) }
                SettingRow { key: "poll"; glyph: "sync"; onClicked: vm.pollPending() }
            }

            Group {
                title: "Sobre"
                SettingRow { key: "update"; glyph: "system_update"; onClicked: vm.checkForUpdates() }
            }

            Group {
                title: "Emergência"
                SettingRow { key: "remove"; glyph: "logout"; danger: true; onClicked: vm.removeThisAccount() }
                SettingRow { key: "deleteEverywhere"; glyph: "person_off"; danger: true; onClicked: vm.deleteEverywhere() }
                SettingRow { key: "wipe"; glyph: "delete_forever"; danger: true; onClicked: vm.wipeEverything() }
            }
        }
    }

    // The dialogs are made the first time they open: most visits to this page open none.
    PopupOnDemand {
        id: timerDialog
        host: page
        component: ChoiceDialog {
            title: "Temporizador Padrão"
            titleIcon: "whatshot"
            titleIconColor: "#F5B83D"
            labels: ["Desativado", "30 segundos", "5 minutos", "1 hora", "24 horas"]
            current: vm.disappearingTimer
            markColor: "#F5B83D"
            onChosen: (index) => vm.setDisappearingTimer(index)
        }
    }
    PopupOnDemand {
        id: inactivityDialog
        host: page
        component: ChoiceDialog {
            title: "Autodestruição por Inatividade"
            labels: ["1 mês", "3 meses", "6 meses", "1 ano", "Nunca"]
            current: vm.inactivityPeriod
            onChosen: (index) => vm.setInactivityPeriod(index)
        }
    }

    // --- Answers to the view-model's questions ---

    property int pendingQuestion: 0
    function answer(value) {
        const id = pendingQuestion
        pendingQuestion = 0
        if (id > 0) vm.answer(id, value)
    }
    function ask(id, kind, args) {
        pendingQuestion = id
        if (kind === "pin") {
            const prompt = pinPrompt.popup()
            prompt.title = args.title
            prompt.confirm = args.confirm
            prompt.fileBackend = args.fileBackend
            prompt.open()
        } else if (kind === "pinAction") {
            pinAction.open()
        } else if (kind === "confirm") {
            Dialogs.confirmDialog(page, args.title, args.message, args.confirmLabel, args.destructive)
                .then(function (ok) { page.answer(ok) })
        } else if (kind === "export") {
            exportDialog.open()
        } else if (kind === "deleteEverywhere") {
            deleteDialog.popup().accountLabel = args.label
            deleteDialog.open()
        } else if (kind === "wipe") {
            wipeDialog.open()
        } else {
            answer(null)
        }
    }

    PopupOnDemand {
        id: pinPrompt
        host: page
        component: PinPrompt { viewModel: vm; onDone: (pin) => page.answer(pin) }
    }

    PopupOnDemand {
        id: pinAction
        host: page
        component: Dialog {
            id: pinActionDialog
            title: "PIN de desbloqueio"
            anchors.centerIn: Overlay.overlay
            width: 320
            modal: true
            // Dark over the dark pages, as every dialog of the program.
            Overlay.modal: Rectangle { color: "#99000000" }
            Material.background: "#1C1C1C"
            property bool chosen: false
            onAboutToShow: chosen = false
            onClosed: if (!chosen) page.answer(null)
            ColumnLayout {
                anchors.fill: parent
                ItemDelegate {
                    // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                    focusPolicy: Qt.StrongFocus
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    Layout.fillWidth: true
                    text: "Alterar PIN"
                    onClicked: { pinActionDialog.chosen = true; pinActionDialog.close(); page.answer(0) }
                }
                ItemDelegate {
                    // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                    focusPolicy: Qt.StrongFocus
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    Layout.fillWidth: true
                    text: "Remover PIN"
                    Material.foreground: "#FF5A5F"
                    onClicked: { pinActionDialog.chosen = true; pinActionDialog.close(); page.answer(1) }
                }
            }
        }
    }

    component Ask: Dialog {
        id: askDialog
        property bool agreed: false
        anchors.centerIn: Overlay.overlay
        width: Math.min(460, page.width - 40)
        modal: true
        // Dark over the dark pages, as every dialog of the program.
        Overlay.modal: Rectangle { color: "#99000000" }
        Material.background: "#1C1C1C"
        onAboutToShow: agreed = false
        onAccepted: agreed = true
        onClosed: page.answer(agreed)
    }

    PopupOnDemand {
        id: exportDialog
        host: page
        component: Dialog {
            objectName: "exportDialog"
            title: "Backup cifrado"
            anchors.centerIn: Overlay.overlay
            width: Math.min(460, page.width - 40)
            modal: true
            // Dark over the dark pages, as every dialog of the program.
            Overlay.modal: Rectangle { color: "#99000000" }
            Material.background: "#1C1C1C"
            property bool save: false
            onAboutToShow: { save = false; includeHistory.checked = true }
            onAccepted: save = true
            onClosed: page.answer(save ? includeHistory.checked : null)
            ColumnLayout {
                anchors.fill: parent
                spacing: 10
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: "#A3A3A3"
                    text: "O arquivo leva seus contatos, grupos (com as chaves) e perfil. Ele é cifrado com uma chave que vem da sua frase de recuperação: sem a frase, ninguém abre, nem você."
                }
                Switch { id: includeHistory; text: "Incluir o histórico de mensagens"; checked: true }
                Label { Layout.fillWidth: true; wrapMode: Text.Wrap; color: "#A3A3A3"; font.pixelSize: 12; text: "Mensagens de visualização única nunca entram" }
            }
            footer: DialogButtonBox {
                Button { text: "Cancelar"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
                Button { text: "Salvar arquivo"; highlighted: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
            }
        }
    }

    PopupOnDemand {
        id: deleteDialog
        host: page
        component: Ask {
            id: deleteAsk
            objectName: "deleteDialog"
            property string accountLabel
            title: "Excluir " + accountLabel + " para sempre?"
            onAboutToShow: { agreed = false; typed.text = "" }
            onOpened: typed.forceActiveFocus()
            ScrollView {
                anchors.fill: parent
                implicitHeight: Math.min(deleteBody.implicitHeight, 380)
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                ColumnLayout {
                    id: deleteBody
                    width: deleteAsk.availableWidth
                    spacing: 10
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        font.pixelSize: 13
                        color: "#A3A3A3"
                        text: "• A conta some de todos os seus aparelhos, com conversas, contatos, grupos e chaves.\n"
                              + "• Seus contatos e as pessoas dos seus grupos apagam as conversas com você e as suas mensagens nos grupos.\n"
                              + "• Não dá para desfazer. Mesmo restaurando pela frase, quem recebeu o aviso só volta a falar com você se adicionar de novo pelo seu link.\n\n"
                              + "Aparelho que ficar mais de 7 dias sem conexão pode não receber o aviso, e ninguém controla cópias ou capturas de tela feitas antes."
                    }
                    Label { text: "Digite EXCLUIR para confirmar:"; color: "#F5F5F5" }
                    TextField {
                        id: typed
                        objectName: "deleteField"
                        Layout.fillWidth: true
                        inputMethodHints: Qt.ImhUppercaseOnly
                        onTextEdited: {
                            const upper = text.toUpperCase()
                            if (upper !== text) { const at = cursorPosition; text = upper; cursorPosition = at }
                        }
                    }
                }
            }
            footer: DialogButtonBox {
                Button { text: "Cancelar"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
                Button {
                    objectName: "deleteConfirm"
                    text: "Excluir conta"
                    enabled: vm.deleteConfirmationMatches(typed.text)
                    Material.background: "#FF5A5F"
                    Material.foreground: "white"
                    DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                }
            }
        }
    }

    PopupOnDemand {
        id: wipeDialog
        host: page
        component: Ask {
            id: wipeAsk
            objectName: "wipeDialog"
            title: "Apagar tudo?"
            header: DialogTitle { icon: "warning"; iconColor: "#FF5A5F"; text: wipeAsk.title }
            Label {
                width: parent.width
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: "#A3A3A3"
                text: "Todas as contas deste aparelho, com conversas, contatos, grupos, mídias e chaves, serão apagadas, e uma conta nova será criada.\n\nSem a frase de recuperação de 32 palavras de cada conta, elas não voltam mais."
            }
            footer: DialogButtonBox {
                Button { text: "Cancelar"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
                Button {
                    text: "Apagar tudo"
                    Material.background: "#FF5A5F"
                    Material.foreground: "white"
                    DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                }
            }
        }
    }
}
