import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Chat
import Brindamel.Screens.Media

// One message of the chat list: date header, unread divider, then the bubble (or the centred
// pill of a system message) with its reply quote, body, footer and retry note.
Item {
    id: row
    required property var model
    required property var chat          // ChatViewModel
    property real maxBubbleWidth: 420
    property bool selecting: false
    property bool selected: false
    signal longPressed(string messageId)
    signal tapped(string messageId)
    signal swipedToReply(string messageId)
    signal viewOnceTapped(string messageId)
    // The sender's name or avatar in a group chat: opens the member's details.
    signal memberTapped(string accountKey, string name)

    readonly property bool mine: model.isMine
    readonly property bool isSystem: model.isSystem
    // A pooled row whose message went has no roles left, and the chat's state still reaches it.
    readonly property bool hiddenMedia: chat.hidesMedia && !mine && !model.isDeleted
                                        && ((model.attachmentType ?? "").length > 0 || model.isViewOnce === true)
    readonly property bool isVoice: model.attachmentType === "audio" && !model.isViewOnce
                                    && !model.isDeleted && !hiddenMedia
    readonly property bool playingThis: chat.playback.playingVoiceId === model.messageId
    readonly property bool hasMediaBlock: !model.isDeleted && !hiddenMedia && !isVoice && !model.isViewOnce
                                          && (model.attachmentType === "image" || model.attachmentType === "video"
                                              || model.attachmentType === "document")
    readonly property bool viewOnceTappable: !mine && model.isViewOnce && !model.isOpened
    // In a group chat incoming bubbles stand after their sender's avatar (or its 34 px place).
    readonly property bool groupIncoming: chat.isGroup && !mine && !isSystem
    readonly property string senderPicture: (model.senderAvatar ?? "").length > 0 ? model.senderAvatar
                                          : mine ? "" : chat.contactAvatar(model.senderId)
    function tapSender() {
        if (selecting) tapped(model.messageId)
        else memberTapped(model.senderId, model.senderName)
    }
    // Rows are reused for other messages as the list scrolls: a row in the pool drops the parts
    // that keep state of their own message (the media view loads once per message).
    property bool pooled: false
    ListView.onPooled: {
        pooled = true
        swipe.reset()
    }
    ListView.onReused: {
        pooled = false
        noteEntrance()
    }
    Component.onCompleted: noteEntrance()
    // A new message plays its entrance once, in whichever row shows it first; any other row shows
    // its bubble as it is.
    function noteEntrance() {
        if (model.animateIn) {
            entrance = 0
            entranceAnimation.restart()
            chat.messages.entranceShown(model.messageId)
        } else {
            entranceAnimation.stop()
            entrance = 1
        }
    }
    // 0 to 1 over the entrance: the bubble fades in, slides up from a quarter of its height and
    // in from its own side, and grows from 96 % at its bottom corner.
    property real entrance: 1
    NumberAnimation {
        id: entranceAnimation
        target: row
        property: "entrance"
        from: 0
        to: 1
        duration: 280
        easing.type: Easing.OutCubic
    }

    width: ListView.view ? ListView.view.width : 400
    height: column.implicitHeight

    Column {
        id: column
        width: parent.width

        // Each part that most messages do not show is only made for those that do: a long chat
        // makes and reuses many rows while it scrolls.
        Loader {
            width: parent.width
            active: row.model.showDateHeader
            sourceComponent: Item {
                height: dateLabel.height + 20
                Rectangle {
                    anchors.centerIn: parent
                    width: dateLabel.implicitWidth + 20
                    height: dateLabel.implicitHeight + 8
                    radius: 12
                    color: "transparent"
                    border.width: 0.5
                    border.color: Theme.border
                    Label {
                        id: dateLabel
                        objectName: "dateHeader"
                        anchors.centerIn: parent
                        text: row.model.dayLabel
                        color: Theme.secondaryText
                        font.pixelSize: 12
                    }
                }
            }
        }

        Loader {
            width: parent.width
            active: row.model.showUnreadDivider
            sourceComponent: Item {
                height: 44
                Rectangle { anchors.verticalCenter: parent.verticalCenter; x: 0; width: parent.width; height: 1; color: "#333D8BFF" }
                Rectangle {
                    anchors.centerIn: parent
                    width: unreadLabel.implicitWidth + 20
                    height: unreadLabel.implicitHeight + 8
                    radius: height / 2
                    color: Theme.windowBackground
                    border.color: Theme.accent
                    Label {
                        id: unreadLabel
                        objectName: "unreadDivider"
                        anchors.centerIn: parent
                        text: row.chat.unreadCount === 1 ? "1 mensagem não lida"
                                                          : row.chat.unreadCount + " mensagens não lidas"
                        color: Theme.accent
                        font.pixelSize: 12
                    }
                }
            }
        }

        // System messages: a centred pill, no gestures.
        Loader {
            width: parent.width
            opacity: row.entrance
            scale: 0.96 + 0.04 * row.entrance
            transformOrigin: Item.BottomLeft
            transform: Translate { x: -0.06 * width * (1 - row.entrance); y: 0.25 * height * (1 - row.entrance) }
            active: row.isSystem
            sourceComponent: Item {
                height: systemPill.height + 12
                Rectangle {
                    id: systemPill
                    anchors.centerIn: parent
                    // The text's one-line width, measured apart: the wrapped label's own implicit
                    // width follows the width it is given, which would feed back into this one.
                    width: Math.min(Math.ceil(systemMetrics.advanceWidth) + 26, row.maxBubbleWidth)
                    height: systemText.implicitHeight + 12
                    radius: height / 2
                    color: Theme.raisedSurface
                    TextMetrics {
                        id: systemMetrics
                        font: systemText.font
                        text: systemText.text
                    }
                    Label {
                        id: systemText
                        anchors.fill: parent
                        anchors.margins: 6
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: BidiText.isolate(row.model.content ?? "")
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                        font.pixelSize: 12
                    }
                }
            }
        }

        Item {
            id: bubbleRow
            visible: !row.isSystem
            opacity: row.entrance
            scale: 0.96 + 0.04 * row.entrance
            transformOrigin: row.mine ? Item.BottomRight : Item.BottomLeft
            transform: Translate {
                x: (row.mine ? 0.06 : -0.06) * bubbleRow.width * (1 - row.entrance)
                y: 0.25 * bubbleRow.height * (1 - row.entrance)
            }
            width: parent.width
            height: visible ? bubble.height + topGap + bottomGap : 0
            readonly property real topGap: row.model.startsRun ? 5 : 1.5
            readonly property real bottomGap: row.model.endsRun ? 5 : 1.5

            Rectangle {
                anchors.fill: parent
                visible: row.selected
                color: Qt.rgba(0.239, 0.545, 1.0, 0.14)
            }

            // Swipe to reply: a rightward drag, 0.85 of the finger's travel up to 78 px; armed
            // from 54 px until it falls under 37.8 px.
            QtObject {
                id: swipe
                property real dx: 0
                property bool armed: false
                property real last: 0
                // Only a released swipe slides back: a reused row jumps to its side at once.
                property bool returning: false
                function reset() { dx = 0; armed = false; last = 0; returning = false }
                function move(translation) {
                    const next = Math.max(0, Math.min(78, dx + (translation - last) * 0.85))
                    last = translation
                    dx = next
                    if (!armed && dx >= 54) armed = true
                    else if (armed && dx < 37.8) armed = false
                }
                function end() {
                    const fire = armed || dx >= 54
                    returning = true
                    dx = 0; armed = false; last = 0
                    returnTimer.restart()
                    if (fire) row.swipedToReply(row.model.messageId)
                }
            }
            Timer { id: returnTimer; interval: 200; onTriggered: swipe.returning = false }
            Loader {
                active: swipe.dx > 2
                x: 8
                anchors.verticalCenter: bubble.verticalCenter
                sourceComponent: Rectangle {
                    readonly property real p: Math.min(swipe.dx / 54, 1)
                    width: 30; height: 30; radius: 15
                    opacity: p
                    scale: 0.65 + 0.35 * p
                    color: p >= 1 ? "#3D8BFF" : "#333333"
                    Icon { anchors.centerIn: parent; name: "reply"; size: 20; color: "white" }
                }
            }

            Loader {
                active: row.groupIncoming && row.model.endsRun
                x: swipe.dx
                y: bubble.y + bubble.height - 28
                sourceComponent: Avatar {
                    objectName: "senderAvatar"
                    name: row.model.senderName
                    radius: 14
                    base64Image: row.senderPicture
                    onTapped: row.tapSender()
                }
            }

            Item {
                id: bubble
                objectName: "bubble"
                y: bubbleRow.topGap
                x: (row.mine ? parent.width - width : row.groupIncoming ? 34 : 0) + swipe.dx
                Behavior on x { enabled: swipe.returning; NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
                readonly property real limit: row.isVoice ? Math.min(row.maxBubbleWidth * 1.09, 680)
                                                          : row.maxBubbleWidth
                // From the parts' natural widths, never from the laid-out column (that would
                // feed the width back into itself); rounded up with a pixel to spare, or a short
                // text given its fractional width exactly may still wrap its last word.
                readonly property real natural: Math.ceil(Math.max(80 - 28,
                    senderPart.active ? senderPart.implicitWidth : 0,
                    quotePart.active ? quotePart.implicitWidth : 0,
                    deletedPart.active ? deletedPart.implicitWidth : 0,
                    hiddenPart.active ? hiddenPart.implicitWidth : 0,
                    row.isVoice ? 350 : 0,
                    viewOncePart.active ? viewOncePart.implicitWidth : 0,
                    mediaPart.active ? mediaPart.implicitWidth : 0,
                    messageText.visible ? textMeasure.implicitWidth : 0,
                    footer.implicitWidth,
                    undeliveredPart.active ? undeliveredPart.implicitWidth : 0)) + 29
                width: Math.min(limit, natural)
                height: content.implicitHeight + 18

                // The text's unwrapped width, measured apart: the shown label works out its natural
                // width lazily and from the width the column gives it, so reading it in `natural`
                // fed the bubble's width back into itself. Never sized, this one has no such tie.
                Text {
                    id: textMeasure
                    visible: false
                    text: messageText.visible ? messageText.text : ""
                    textFormat: messageText.textFormat
                    font: messageText.font
                }

                BubbleShape {
                    anchors.fill: parent
                    color: row.mine ? "#1D3557" : "#232323"
                    borderColor: Theme.accent
                    borderWidth: row.selected ? 1.5 : 0
                    topLeft: row.mine ? 16 : (row.model.startsRun ? 16 : 6)
                    topRight: row.mine ? (row.model.startsRun ? 16 : 6) : 16
                    bottomLeft: row.mine ? 16 : (row.model.endsRun ? 4 : 6)
                    bottomRight: row.mine ? (row.model.endsRun ? 4 : 6) : 16
                }

                ColumnLayout {
                    id: content
                    x: 14
                    y: 9
                    width: bubble.width - 28
                    spacing: 4

                    Loader {
                        id: senderPart
                        visible: active
                        active: row.chat.isGroup && !row.mine && row.model.startsRun
                        sourceComponent: Label {
                            objectName: "senderName"
                            text: BidiText.isolate(row.model.senderName)
                            textFormat: Text.PlainText
                            font.bold: true
                            font.pixelSize: 13
                            color: AppColors.senderFor(row.model.senderId)
                            TapHandler { onTapped: row.tapSender() }
                            HoverHandler { cursorShape: Qt.PointingHandCursor }
                        }
                    }

                    Loader {
                        id: quotePart
                        visible: active
                        active: !row.model.isDeleted && (row.model.replyToId ?? "").length > 0
                        Layout.fillWidth: true
                        sourceComponent: Rectangle {
                            objectName: "replyQuote"
                            implicitWidth: Math.max(quoteName.implicitWidth, quoteText.implicitWidth) + 14
                            implicitHeight: quote.implicitHeight + 10
                            radius: 8
                            color: Qt.rgba(0, 0, 0, 0.22)
                            Rectangle {
                                width: 3; height: parent.height; radius: 1.5
                                color: AppColors.senderFor((row.model.replyToSender ?? "").length > 0
                                                           ? row.model.replyToSender : row.model.senderId)
                            }
                            Column {
                                id: quote
                                x: 10; y: 5
                                width: parent.width - 14
                                Label {
                                    id: quoteName
                                    width: parent.width
                                    text: BidiText.isolate((row.model.replyToSender ?? "").length > 0 ? row.model.replyToSender : "Mensagem")
                                    textFormat: Text.PlainText
                                    font.bold: true
                                    font.pixelSize: 12
                                    elide: Text.ElideRight
                                    color: AppColors.senderFor((row.model.replyToSender ?? "").length > 0
                                                               ? row.model.replyToSender : row.model.senderId)
                                }
                                Label {
                                    id: quoteText
                                    width: parent.width
                                    text: BidiText.isolate(row.model.replyToText)
                                    textFormat: Text.PlainText
                                    maximumLineCount: 2
                                    wrapMode: Text.Wrap
                                    elide: Text.ElideRight
                                    font.pixelSize: 12
                                    color: Theme.secondaryText
                                }
                            }
                        }
                    }

                    Loader {
                        id: deletedPart
                        visible: active
                        active: row.model.isDeleted
                        sourceComponent: Row {
                            objectName: "deletedBody"
                            spacing: 6
                            Icon { name: "block"; size: 16; color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
                            Label {
                                text: "Mensagem apagada"
                                font.italic: true
                                color: Theme.secondaryText
                                font.pixelSize: 14
                            }
                        }
                    }
                    Loader {
                        id: hiddenPart
                        visible: active
                        active: row.hiddenMedia
                        Layout.fillWidth: true
                        sourceComponent: Label {
                            objectName: "hiddenMediaBody"
                            text: "Mídia oculta até você aceitar a conversa"
                            font.italic: true
                            color: Theme.secondaryText
                            font.pixelSize: 14
                            wrapMode: Text.Wrap
                        }
                    }

                    Loader {
                        visible: active
                        active: row.isVoice
                        Layout.fillWidth: true
                        sourceComponent: VoiceRow {
                            chat: row.chat
                            messageId: row.model.messageId
                            senderName: row.model.senderName
                            senderAvatar: row.senderPicture
                            durationSeconds: row.model.mediaDurationSeconds
                            playing: row.playingThis
                            selecting: row.selecting
                        }
                    }

                    Loader {
                        id: viewOncePart
                        visible: active
                        active: row.model.isViewOnce && !row.model.isDeleted && !row.hiddenMedia
                        sourceComponent: Row {
                            spacing: 6
                            // A received file still on the relay is fetched before it can open.
                            ViewOnceDownload {
                                id: fetch
                                source: row.viewOnceTappable ? row.chat.source : null
                                conversationKey: row.chat.conversationKey
                                messageId: row.model.messageId
                            }
                            Icon {
                                name: row.model.attachmentType === "audio" ? "mic" : "looks_one"
                                color: row.viewOnceTappable ? Theme.accent : Theme.secondaryText
                                size: 18
                            }
                            Label {
                                objectName: "viewOnceBody"
                                text: row.mine ? (row.model.isOpened ? "Visualização única enviada" : "Visualização única (enviando…)")
                                               : (row.model.isOpened ? "Visualização única aberta" : fetch.line)
                                font.italic: !row.viewOnceTappable
                                color: fetch.failed ? "#F5B83D" : row.viewOnceTappable ? Theme.text : Theme.secondaryText
                                font.pixelSize: 14
                            }
                            TapHandler {
                                enabled: row.viewOnceTappable && !row.selecting
                                onTapped: row.viewOnceTapped(row.model.messageId)
                            }
                        }
                    }

                    Loader {
                        id: mediaPart
                        visible: active
                        // Made afresh for each message it shows: the view loads its media once.
                        active: row.hasMediaBlock && !row.pooled
                        Layout.bottomMargin: 4
                        sourceComponent: MessageMediaView {
                            source: row.chat.source
                            conversationKey: row.chat.conversationKey
                            messageId: row.model.messageId
                            hidden: row.chat.hidesMedia
                            interactive: !row.selecting
                            maxWidth: row.maxBubbleWidth - 28
                        }
                    }

                    Label {
                        id: messageText
                        objectName: "messageText"
                        visible: !row.model.isDeleted && !row.hiddenMedia && !row.isVoice && !row.model.isViewOnce
                                 && (row.model.content ?? "").length > 0 && row.model.content !== row.model.attachmentName
                        readonly property string plain: BidiText.isolate(row.model.content ?? "")
                        readonly property bool colourEmoji: EmojiText.needsColour(plain)
                        text: colourEmoji ? EmojiText.rich(plain) : plain
                        textFormat: colourEmoji ? Text.RichText : Text.PlainText
                        wrapMode: Text.Wrap
                        color: "white"
                        font.pixelSize: 15
                        Layout.fillWidth: true
                    }

                    RowLayout {
                        id: footer
                        Layout.alignment: Qt.AlignRight
                        spacing: 4
                        Loader {
                            visible: active
                            active: row.model.isViewOnce && !row.model.isDeleted
                            sourceComponent: Icon { name: "looks_one"; color: Theme.accent; size: 14 }
                        }
                        Loader {
                            visible: active
                            active: row.model.hasExpiry && !row.model.isDeleted
                            sourceComponent: Icon { name: "whatshot"; color: "#F5B83D"; size: 14 }
                        }
                        Loader {
                            visible: active
                            active: row.model.isEdited && !row.model.isDeleted
                            sourceComponent: Label {
                                text: "editada · "; font.italic: true; font.pixelSize: 10
                                color: Theme.secondaryText
                            }
                        }
                        Label {
                            objectName: "messageTime"
                            text: row.model.timeText
                            font.pixelSize: 10
                            color: Theme.secondaryText
                        }
                        Icon {
                            objectName: "statusMark"
                            visible: row.mine && !row.model.isDeleted
                            name: row.model.status === "pending" ? "schedule"
                                : row.model.status === "sent" ? "check" : "done_all"
                            color: row.model.status === "read" ? Theme.accent : Theme.secondaryText
                            size: 15
                        }
                    }
                    Loader {
                        id: undeliveredPart
                        visible: active
                        active: (row.model.undeliveredText ?? "").length > 0
                        sourceComponent: Label {
                            objectName: "undeliveredNote"
                            text: row.model.undeliveredText
                            color: "#F5B83D"
                            font.pixelSize: 10
                        }
                    }
                }

                TapHandler {
                    enabled: !row.isSystem
                    longPressThreshold: 0.5
                    onLongPressed: row.longPressed(row.model.messageId)
                    onTapped: row.tapped(row.model.messageId)
                }
                // The desktop's way to the same menu as a long press.
                TapHandler {
                    enabled: !row.isSystem
                    acceptedButtons: Qt.RightButton
                    onTapped: row.longPressed(row.model.messageId)
                }
                DragHandler {
                    enabled: !row.isSystem && !row.selecting && !row.model.isDeleted
                    xAxis.enabled: true
                    yAxis.enabled: false
                    target: null
                    onTranslationChanged: swipe.move(translation.x)
                    onActiveChanged: if (!active) swipe.end()
                }
            }
        }
    }
}
