import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Chat
import Brindamel.Calls.Widgets
import Brindamel.Screens.Calls
import Brindamel.Screens.Media

// The conversation screen: header by the kind of chat, the messages newest at the bottom with the
// unread divider and the jump-down button, and the bottom bar (input, or the bar replacing it).
Page {
    id: page
    objectName: "chatScreen"
    property string conversationKey
    property string conversationName
    property bool embedded: false
    property var closeCallback: null
    property var openTargetCallback: null
    // The account the chat reads; the running account's service unless a test gives its own.
    property var chatSource: null
    property var security: null

    background: Rectangle { color: Theme.windowBackground }
    focus: true
    // The side panel takes its width from the chat's right side, header included.
    rightPadding: sidePanel.width

    readonly property var effectiveSource: chatSource ? chatSource : serviceSourceLoader.item
    // The group of a group chat ("group_" + its id), else empty.
    readonly property string groupId: conversationKey.startsWith("group_") ? conversationKey.substring(6) : ""

    Loader {
        id: serviceSourceLoader
        active: page.chatSource === null
        sourceComponent: Component { ServiceChatSource {} }
    }

    ChatViewModel {
        id: chat
        source: page.effectiveSource
        security: page.security
        conversationKey: page.conversationKey
        fallbackName: page.conversationName
        width: page.width
        windowWidth: page.Window.width
        hostOpensTargets: page.openTargetCallback !== null
        onNotice: (text, durationMs, failure) =>
                  SnackBars.show(text, failure ? SnackBars.Failure : SnackBars.Neutral, durationMs)
        onScrollToNewestRequested: (animate) => list.toNewest(animate, 260)
        onScrollToUnreadRequested: list.toUnread()
        onFirstFrameShown: if (!page.security) page.security = page.rootSecurity()
        // What was typed for one chat is never sent to another.
        onConversationKeyChanged: inputBar.text = ""
    }
    property alias viewModel: chat

    // Attachments, the disappearing timer and forwarding.
    ChatAttachments {
        id: chatAttachments
        chat: page.viewModel
        inputText: inputBar.text
        onClearInputRequested: inputBar.text = ""
        onComposeImageRequested: (request, bytes, caption) =>
            page.openMediaPage("composeChatImage", request, [bytes, caption])
        onComposeVideoRequested: (request, caption, name, bytes) =>
            page.openMediaPage("composeChatVideo", request, [caption, name, bytes])
        onCameraRequested: (request, caption) => page.openMediaPage("openCamera", request, [caption])
    }
    ChatForwarding { id: chatForwarding; chat: page.viewModel }
    property alias attachmentsModel: chatAttachments
    property alias forwardingModel: chatForwarding
    // The compose screens and the in-app camera, given by the application: an object with
    // composeChatImage(page, bytes, caption, done), composeChatVideo(page, caption, name, bytes,
    // done) and openCamera(page, caption, done), each calling done(result or null) when its page
    // closes. Without it a compose request sends nothing and the camera hands over to the gallery.
    property var mediaScreens: defaultMediaScreens
    // The media module's compose screens and in-app camera.
    QtObject {
        id: defaultMediaScreens
        function composeChatImage(context, bytes, caption, done) {
            ChatMediaComposer.composeChatImage(context, bytes, caption, done)
        }
        function composeChatVideo(context, caption, name, bytes, done) {
            ChatMediaComposer.composeChatVideo(context, caption, name, bytes, done)
        }
        function openCamera(context, caption, done) {
            const stack = ChatMediaComposer.navigatorFor(context)
            const camera = stack ? stack.push(Qt.resolvedUrl(
                "qrc:/qt/qml/Brindamel/Screens/Media/CameraInAppScreen.qml"), {initialCaption: caption}) : null
            if (!camera) throw new Error("câmera indisponível")
            let answered = false
            camera.finished.connect((media) => {
                if (answered) return
                answered = true
                done(media)
            })
            // Leaving without an answer (the navigator dropped the page) counts as closed.
            camera.Component.destruction.connect(() => { if (!answered) { answered = true; done(null) } })
        }
    }
    function openMediaPage(routine, request, args) {
        if (!mediaScreens || typeof mediaScreens[routine] !== "function") {
            chatAttachments.failMedia(request, "Tela indisponível")
            return
        }
        try {
            // The media page can answer after this chat's page is gone: the attachments' script
            // object outlives them, without their methods.
            const attachments = chatAttachments
            mediaScreens[routine](page, ...args, (result) => {
                if (typeof attachments.answerMedia === "function") attachments.answerMedia(request, result)
            })
        } catch (error) {
            chatAttachments.failMedia(request, String(error))
        }
    }
    AttachmentSheet { id: attachmentSheet; attachments: chatAttachments }
    UploadDialog { attachments: chatAttachments }
    TimerDialog { id: timerDialog; attachments: chatAttachments }
    ForwardSheet { id: forwardSheet; forwarding: chatForwarding }
    // A received view-once message opens once: its photo or video without saving, or its text.
    ViewOnceOpener {
        id: viewOnce
        source: page.effectiveSource
        conversationKey: page.conversationKey
        hidesMedia: chat.hidesMedia
        onViewerRequested: (bytes, name, isVideo) => MediaViewers.showViewer(page.Overlay.overlay, bytes, name, false, isVideo)
        onTextRequested: (text) => MediaViewers.showText(page.Overlay.overlay, text)
    }
    readonly property string contactDetailUrl: "qrc:/qt/qml/Brindamel/Screens/Contacts/ContactDetailScreen.qml"
    readonly property string groupDetailUrl: "qrc:/qt/qml/Brindamel/Screens/Groups/GroupDetailScreen.qml"
    // Where details go: the host, the side panel (the view-model keeps its target), or a page.
    function followTarget(where, type, id, name) {
        if (where === "host") {
            page.openTargetCallback({type: type, id: id, name: name || ""})
        } else if (where === "page" && page.StackView.view) {
            if (type === "group") {
                page.StackView.view.push(Qt.resolvedUrl(groupDetailUrl), {groupId: id})
            } else {
                page.StackView.view.push(Qt.resolvedUrl(contactDetailUrl),
                                         {accountKey: id, fallbackName: name || chat.title})
            }
        }
    }
    function openTarget(type, id, name) { followTarget(chat.openTarget(type, id, name || ""), type, id, name) }
    function openTitleTarget() {
        const kind = chat.kind
        if (kind === "saved") return
        const where = chat.openTitleTarget()
        if (chat.groupId.length > 0) followTarget(where, "group", chat.groupId, "")
        else followTarget(where, "contact", chat.peer, chat.title)
    }
    function openMemberDetails(accountKey, name) {
        followTarget(chat.openMemberDetails(accountKey, name), "contact", accountKey, name)
    }

    function close() {
        if (closeCallback) closeCallback()
        else if (StackView.view && StackView.view.depth > 1) StackView.view.pop()
    }
    // Back closes the page only when nothing is selected; otherwise it clears the selection.
    function back() {
        if (!chat.back()) return
        if (inputBar.input.showEmojiPanel) { inputBar.input.hideEmojiPanel(); return }
        close()
    }
    Keys.onEscapePressed: back()
    Shortcut { sequence: "Alt+Left"; onActivated: page.back() }

    // The root view carries the security service (the default disappearing timer).
    function rootSecurity() {
        for (let item = page.parent; item; item = item.parent) {
            if (item.security !== undefined && item.security !== null) return item.security
        }
        return null
    }
    // The opening steps after the first frame, run by the view-model, which drops them with a
    // screen that went first.
    Component.onCompleted: chat.openAfterFirstFrame()
    Component.onDestruction: { viewOnce.cancel(); chat.closed() }

    header: ToolBar {
        objectName: "chatHeader"
        background: Rectangle { color: chat.selection.count > 0 ? "#242424" : Theme.surface }
        implicitHeight: 60

        // The selection bar replaces the header while messages are selected.
        RowLayout {
            objectName: "selectionBar"
            visible: chat.selection.count > 0
            anchors.fill: parent
            anchors.rightMargin: 4 + sidePanel.width
            spacing: 4
            IconButton {
                iconName: "close"
                tip: "Cancelar seleção"
                onClicked: chat.selection.clear()
            }
            Label {
                objectName: "selectionCount"
                Layout.fillWidth: true
                text: chat.selection.count
                font.pixelSize: 18
                font.bold: true
                color: Theme.text
            }
            IconButton {
                objectName: "replyAction"
                visible: chat.selection.canReply
                iconName: "reply"
                tip: "Responder"
                onClicked: chat.selection.replyToSelected()
            }
            IconButton {
                objectName: "editAction"
                visible: chat.selection.canEdit
                iconName: "edit"
                tip: "Editar mensagem"
                onClicked: chat.selection.editSelected()
            }
            IconButton {
                objectName: "copyAction"
                visible: chat.selection.canCopy
                iconName: "content_copy"
                tip: "Copiar"
                onClicked: chat.selection.copySelected()
            }
            IconButton {
                objectName: "forwardAction"
                visible: chat.selection.canForward
                iconName: "forward"
                tip: "Encaminhar"
                onClicked: if (chatForwarding.prepare()) forwardSheet.open()
            }
            IconButton {
                objectName: "deleteAction"
                iconName: "delete"
                iconColor: "#FF5A5F"
                tip: "Apagar"
                onClicked: deleteDialog.open()
            }
        }

        RowLayout {
            visible: chat.selection.count === 0
            anchors.fill: parent
            anchors.rightMargin: 4 + sidePanel.width
            spacing: 8
            IconButton {
                objectName: "chatBack"
                visible: !page.embedded || page.closeCallback !== null
                iconName: page.embedded ? "close" : "arrow_back"
                text: page.embedded ? "Fechar conversa" : "Voltar"
                tip: page.embedded ? "Fechar conversa" : ""
                onClicked: page.close()
            }
            Item { visible: page.embedded && page.closeCallback === null; width: 16 }
            // The avatar and the names are one tappable area.
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                RowLayout {
                    anchors.fill: parent
                    spacing: 8
                    Avatar {
                        objectName: "chatAvatar"
                        name: chat.title
                        radius: 20
                        base64Image: chat.avatarImage
                        isGroup: chat.kind === "group"
                        icon: chat.kind === "saved" ? "bookmark" : ""
                        backgroundColor: chat.kind === "saved" ? Theme.accent : "transparent"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "chatTitle"
                            Layout.fillWidth: true
                            text: chat.kind === "saved" && chat.title.length === 0 ? "Mensagens salvas"
                                                                                    : BidiText.isolate(chat.title)
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 16
                            font.weight: Font.DemiBold
                            color: Theme.text
                        }
                        RowLayout {
                            spacing: 5
                            Rectangle {
                                width: 8; height: 8; radius: 4
                                color: chat.subtitleGreen ? "#34D399" : "#A3A3A3"
                            }
                            Label {
                                objectName: "chatSubtitle"
                                text: BidiText.isolate(chat.subtitle)
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                color: chat.subtitleGreen ? "#34D399" : "#A3A3A3"
                            }
                        }
                    }
                }
                MouseArea {
                    objectName: "chatTitleArea"
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: chat.kind === "saved" ? Qt.ArrowCursor : Qt.PointingHandCursor
                    // As the icon buttons': a press spends the tip until the pointer comes back.
                    property bool tipSpent: false
                    onContainsMouseChanged: if (!containsMouse) tipSpent = false
                    onPressed: tipSpent = true
                    ToolTip.visible: containsMouse && visible && !tipSpent && chat.titleTooltip.length > 0
                    ToolTip.timeout: 5000
                    ToolTip.text: chat.titleTooltip
                    onClicked: page.openTitleTarget()
                }
            }
            IconButton {
                objectName: "videoCallButton"
                visible: chat.canCall
                iconName: "videocam"
                tip: "Chamada de vídeo"
                onClicked: CallRoutes.start(page, page.conversationKey, chat.title, "video")
            }
            IconButton {
                objectName: "voiceCallButton"
                visible: chat.canCall
                iconName: "call"
                tip: "Ligar"
                onClicked: CallRoutes.start(page, page.conversationKey, chat.title, "voice")
            }
            ToolButton {
                id: voiceRoomButton
                objectName: "voiceRoomButton"
                visible: chat.showVoiceRoom
                readonly property bool inRoom: CallSession.activeKey.length > 0 && CallSession.isActiveGroup(page.groupId)
                contentItem: CallIcon { role: "headset"; size: 20; color: voiceRoomButton.inRoom ? "#34D399" : "white" }
                ToolTip.visible: hovered && visible
                ToolTip.timeout: 5000
                ToolTip.text: inRoom ? "Abrir a sala de voz" : "Entrar na sala de voz"
                onClicked: CallRoutes.join(page, page.groupId)
            }
            IconButton {
                objectName: "timerButton"
                visible: !chat.compact
                // The active timer shows as the amber, filled timer.
                iconName: chat.timerActive ? "timer" : "timer_off"
                iconColor: chat.timerActive ? "#F5B83D" : "#A3A3A3"
                tip: "Mensagens Autodestrutivas"
                onClicked: timerDialog.open()
            }
            IconButton {
                id: menuButton
                objectName: "chatMenuButton"
                visible: chat.showMenu
                iconName: "more_vert"
                tip: "Mais opções"
                onClicked: chatMenu.open()
                Menu {
                    id: chatMenu
                    // Wide enough for its longest entry, and opening leftwards from the button at
                    // the window's right edge.
                    width: 260
                    x: menuButton.width - width
                    y: menuButton.height
                    MenuItem {
                        objectName: "timerMenuItem"
                        visible: chat.compact
                        height: visible ? 48 : 0
                        text: "Mensagens autodestrutivas"
                        onTriggered: timerDialog.open()
                    }
                    MenuItem {
                        objectName: "muteMenuItem"
                        visible: chat.kind !== "saved"
                        height: visible ? 48 : 0
                        text: chat.muted ? "Reativar notificações" : "Silenciar notificações"
                        onTriggered: chat.toggleMuted()
                    }
                }
            }
        }
    }

    Dialog {
        id: deleteDialog
        objectName: "deleteDialog"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        modal: true
        // The dark style dims with a light veil; over the dark chat it must darken instead.
        Overlay.modal: Rectangle { color: "#99000000" }
        title: chat.selection.deleteTitle
        background: Rectangle { color: "#1C1C1C"; radius: 16 }
        // The style's own title label fed its size into the dialog's size while the dialog set
        // its width: in a narrow window the two sized each other in a loop. Here only the
        // title's height flows back.
        header: Item {
            implicitHeight: deleteTitle.implicitHeight
            Label {
                id: deleteTitle
                width: parent.width
                text: deleteDialog.title
                elide: Label.ElideRight
                padding: 24
                bottomPadding: 0
                font.bold: true
                font.pixelSize: 16
            }
        }
        contentItem: Label {
            objectName: "deleteDialogText"
            text: chat.selection.deleteText
            wrapMode: Text.Wrap
            color: Theme.secondaryText
        }
        footer: Flow {
            layoutDirection: Qt.RightToLeft
            spacing: 4
            padding: 8
            // Right to left: the last button of the row comes first here.
            Button {
                objectName: "deleteForEveryone"
                visible: chat.selection.canDeleteForEveryone
                text: "Apagar para todos"
                flat: true
                font.bold: true
                Material.foreground: "#FF5A5F"
                onClicked: { deleteDialog.close(); chat.selection.deleteSelected(true) }
            }
            Button {
                objectName: "deleteForMe"
                text: "Apagar para mim"
                flat: true
                Material.foreground: "#FF5A5F"
                onClicked: { deleteDialog.close(); chat.selection.deleteSelected(false) }
            }
            Button {
                objectName: "deleteCancel"
                text: "Cancelar"
                flat: true
                Material.foreground: "#A3A3A3"
                onClicked: deleteDialog.close()
            }
        }
    }

    // Contact or group details beside the chat while the window is wide and no host opens them.
    Item {
        id: sidePanel
        objectName: "chatSidePanel"
        parent: page
        z: 3
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        width: chat.sidePanelShown ? 390 : 0
        Behavior on width { NumberAnimation { duration: 240; easing.type: Easing.OutCubic } }
        visible: width > 0
        clip: true
        readonly property string key: chat.sidePanelShown
            ? "internal_" + chat.sidePanelType + "_" + chat.sidePanelId : "internal_none_"
        onKeyChanged: {
            if (!chat.sidePanelShown) return  // the shown details stay while the panel closes
            const props = chat.sidePanelType === "group"
                ? {groupId: chat.sidePanelId,
                   closeCallback: function() { chat.closeSidePanel() },
                   memberOpenCallback: function(key, name) { page.openMemberDetails(key, name) }}
                : {accountKey: chat.sidePanelId, fallbackName: chat.sidePanelName || chat.title,
                   closeCallback: function() { chat.closeSidePanel() }}
            panelContent.setSource(Qt.resolvedUrl(chat.sidePanelType === "group" ? page.groupDetailUrl
                                                                                 : page.contactDetailUrl), props)
            panelIn.restart()
        }
        onWidthChanged: if (width === 0) panelContent.source = ""
        Rectangle { color: Theme.windowBackground; anchors.fill: parent }
        Rectangle {
            objectName: "chatSidePanelBorder"
            width: 1
            height: parent.height
            color: Theme.divider
        }
        Loader {
            id: panelContent
            objectName: "chatSidePanelContent"
            x: 1
            width: 389
            height: parent.height
        }
        ParallelAnimation {
            id: panelIn
            NumberAnimation { target: panelContent; property: "opacity"; from: 0; to: 1; duration: 220; easing.type: Easing.OutCubic }
            NumberAnimation { target: panelContent; property: "x"; from: 1 + 0.04 * 389; to: 1; duration: 220; easing.type: Easing.OutCubic }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Loader {
            objectName: "groupVoiceStripLoader"
            active: chat.showVoiceRoom && page.groupId.length > 0
            visible: active
            Layout.fillWidth: true
            sourceComponent: GroupVoiceStrip {
                groupId: page.groupId
                onJoinRequested: function(groupId) { CallRoutes.join(page, groupId) }
            }
        }

        Rectangle {
            objectName: "saveContactBar"
            visible: chat.showSaveContactBar
            Layout.fillWidth: true
            implicitHeight: 44
            color: Theme.raisedSurface
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 8
                Icon { name: "person_add"; size: 20; color: Theme.secondaryText }
                Label {
                    Layout.fillWidth: true
                    text: "Remetente não está nos seus contatos"
                    color: Theme.text
                    elide: Text.ElideRight
                }
                Button {
                    objectName: "saveContactButton"
                    text: "Salvar Contato"
                    flat: true
                    onClicked: page.openTarget("contact", chat.peer, chat.title)
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                objectName: "emptyState"
                visible: !chat.hasMessages
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 360)
                spacing: 10
                Icon {
                    Layout.alignment: Qt.AlignHCenter
                    name: "shield"
                    size: 44
                    color: Theme.secondaryText
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Conversa cifrada de ponta a ponta"
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: Theme.text
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Só você e quem está na conversa leem as mensagens. Nem os relays que as entregam."
                    color: Theme.secondaryText
                }
            }

            ListView {
                id: list
                objectName: "messageList"
                visible: chat.hasMessages
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                anchors.topMargin: 8
                anchors.bottomMargin: 8
                clip: true
                model: chat.messages
                verticalLayoutDirection: ListView.BottomToTop
                boundsBehavior: Flickable.StopAtBounds
                reuseItems: true
                readonly property real maxBubbleWidth: Math.max(220, Math.min(620, page.width * 0.78))
                delegate: MessageBubble {
                    chat: page.viewModel
                    maxBubbleWidth: list.maxBubbleWidth
                    selecting: page.viewModel.selection.count > 0
                    // The count is what tells the bubbles that the selection changed; each asks
                    // for its own message only.
                    selected: page.viewModel.selection.count > 0 && page.viewModel.selection.isSelected(model.messageId)
                    onLongPressed: (id) => page.viewModel.selection.toggle(id)
                    onTapped: (id) => { if (selecting) page.viewModel.selection.toggle(id) }
                    onSwipedToReply: (id) => page.viewModel.startReply(id)
                    onViewOnceTapped: (id) => viewOnce.open(id)
                    onMemberTapped: (key, name) => page.openMemberDetails(key, name)
                }
                // Offset from the newest end: with the list laid out bottom to top, the newest end
                // is the far end of contentY.
                readonly property real offsetFromNewest: Math.max(0, (originY + contentHeight - height) - contentY)
                readonly property real distanceToOldest: Math.max(0, contentY - originY)
                // Followed as they change, not only as contentY moves: rows put in or laid out after
                // a jump move the ends while contentY stays.
                onOffsetFromNewestChanged: chat.listScrolled(offsetFromNewest, distanceToOldest)
                onDistanceToOldestChanged: chat.listScrolled(offsetFromNewest, distanceToOldest)
                // A new message near the end glides in over 260 ms, the jump-down button over 280 ms;
                // the glide ends on the end as it is then.
                function toNewest(animate, duration) {
                    glideToNewest.stop()
                    const target = originY + contentHeight - height
                    if (animate && visible && Math.abs(target - contentY) > 1) {
                        glideToNewest.from = contentY
                        glideToNewest.to = target
                        glideToNewest.duration = duration
                        glideToNewest.start()
                    } else {
                        positionViewAtBeginning()
                        settleAtNewest.restart()
                    }
                    chat.jumpedToBottom()
                }
                NumberAnimation {
                    id: glideToNewest
                    target: list
                    property: "contentY"
                    easing.type: Easing.OutCubic
                    onFinished: {
                        list.positionViewAtBeginning()
                        settleAtNewest.restart()
                    }
                }
                onMovingChanged: if (moving) glideToNewest.stop()
                // Rows laid out just after a jump to the newest end (a message being put in) grow
                // the list under it: the jump lands on the end as it finally is. Positioned after
                // the list's own layout pass, never from inside it.
                Timer { id: settleAtNewest; interval: 400 }
                onContentHeightChanged: if (settleAtNewest.running) Qt.callLater(landOnNewest)
                onOriginYChanged: if (settleAtNewest.running) Qt.callLater(landOnNewest)
                function landOnNewest() {
                    if (settleAtNewest.running && !atYEnd && !moving) positionViewAtBeginning()
                }
                // The divider's row is brought nine tenths of the way from the newest (bottom) end
                // to the top, the unread messages under it; never back towards the newest end.
                function toUnread() {
                    const row = chat.messages.rowOf(chat.firstUnreadId)
                    if (row < 0) return
                    positionViewAtIndex(row, ListView.Contain)
                    const item = itemAtIndex(row)
                    if (!item) return
                    const wanted = item.y - 0.1 * Math.max(0, height - item.height)
                    const clamped = Math.max(originY, Math.min(originY + contentHeight - height, wanted))
                    if (clamped < contentY) contentY = clamped
                }
            }

            RoundButton {
                objectName: "jumpDownButton"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.rightMargin: 14
                anchors.bottomMargin: 12
                // The curve overshoots past 0 on the way out: the button would turn over, tiny,
                // and the software renderer crashes drawing a mirrored picture that small. It
                // stops at 0 and is gone there.
                property real shown: chat.showJumpDown ? 1 : 0
                Behavior on shown { NumberAnimation { duration: 180; easing.type: Easing.OutBack } }
                scale: Math.max(0, shown)
                visible: scale > 0
                contentItem: Icon { name: "arrow_downward"; size: 22 }
                Accessible.name: "Ir para as mensagens mais novas"
                onClicked: list.toNewest(true, 280)
                Rectangle {
                    visible: chat.jumpBadge.length > 0
                    anchors.right: parent.right
                    anchors.top: parent.top
                    width: Math.max(18, badgeText.implicitWidth + 8)
                    height: 18
                    radius: 9
                    color: Theme.accent
                    Label {
                        id: badgeText
                        objectName: "jumpBadge"
                        anchors.centerIn: parent
                        text: chat.jumpBadge
                        font.pixelSize: 10
                        color: "white"
                    }
                }
            }
        }

        Rectangle {
            objectName: "kickedBanner"
            visible: chat.bottomBar === "kicked"
            Layout.fillWidth: true
            implicitHeight: 56
            color: Theme.surface
            RowLayout {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 8
                Item { Layout.fillWidth: true }
                Icon { name: "block"; size: 20; color: Theme.danger }
                Label {
                    Layout.maximumWidth: parent.width - 60
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Você não pode enviar mensagens pois não faz mais parte deste grupo."
                    color: Theme.text
                }
                Item { Layout.fillWidth: true }
            }
        }

        BlockedAccountBar {
            objectName: "chatBlockedBar"
            visible: chat.bottomBar === "blocked"
            Layout.fillWidth: true
            accountKey: chat.peer
        }

        MessageRequestBar {
            objectName: "chatRequestBar"
            visible: chat.bottomBar === "request"
            Layout.fillWidth: true
            conversationKey: chat.conversationKey
            // Deleted or blocked: the chat has nothing more to show.
            onClosed: page.close()
        }

        ChatInputBar {
            id: inputBar
            objectName: "chatInputBar"
            visible: chat.bottomBar === "input"
            Layout.fillWidth: true
            chat: page.viewModel
            onAttachRequested: attachmentSheet.open()
            onCameraRequested: chatAttachments.openCameraUnified()
        }
    }
}
