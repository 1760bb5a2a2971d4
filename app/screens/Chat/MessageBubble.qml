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

    readonly property bool mine: model.isMine
    readonly property bool isSystem: model.isSystem
    readonly property bool hiddenMedia: chat.hidesMedia && !mine && !model.isDeleted
                                        && (model.attachmentType.length > 0 || model.isViewOnce)
    readonly property bool isVoice: model.attachmentType === "audio" && !model.isViewOnce
                                    && !model.isDeleted && !hiddenMedia
    readonly property bool playingThis: chat.playback.playingVoiceId === model.messageId
    readonly property bool hasMediaBlock: !model.isDeleted && !hiddenMedia && !isVoice && !model.isViewOnce
                                          && (model.attachmentType === "image" || model.attachmentType === "video"
                                              || model.attachmentType === "document")
    readonly property bool viewOnceTappable: !mine && model.isViewOnce && !model.isOpened

    width: ListView.view ? ListView.view.width : 400
    height: column.implicitHeight

    Column {
        id: column
        width: parent.width

        Item {
            visible: row.model.showDateHeader
            width: parent.width
            height: visible ? dateLabel.height + 20 : 0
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

        Item {
            visible: row.model.showUnreadDivider
            width: parent.width
            height: visible ? 44 : 0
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

        // System messages: a centred pill, no gestures.
        Item {
            visible: row.isSystem
            width: parent.width
            height: visible ? systemPill.height + 12 : 0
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
                    text: BidiText.isolate(row.model.content)
                    textFormat: Text.PlainText
                    color: Theme.secondaryText
                    font.pixelSize: 12
                }
            }
        }

        Item {
            id: bubbleRow
            visible: !row.isSystem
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
                function move(translation) {
                    const next = Math.max(0, Math.min(78, dx + (translation - last) * 0.85))
                    last = translation
                    dx = next
                    if (!armed && dx >= 54) armed = true
                    else if (armed && dx < 37.8) armed = false
                }
                function end() {
                    const fire = armed || dx >= 54
                    dx = 0; armed = false; last = 0
                    if (fire) row.swipedToReply(row.model.messageId)
                }
            }
            Rectangle {
                visible: swipe.dx > 2
                readonly property real p: Math.min(swipe.dx / 54, 1)
                x: 8
                anchors.verticalCenter: bubble.verticalCenter
                width: 30; height: 30; radius: 15
                opacity: p
                scale: 0.65 + 0.35 * p
                color: p >= 1 ? "#3D8BFF" : "#333333"
                Label { anchors.centerIn: parent; text: "\u21A9"; color: "white" }
            }

            Item {
                id: bubble
                objectName: "bubble"
                y: bubbleRow.topGap
                x: (row.mine ? parent.width - width : 0) + swipe.dx
                Behavior on x { enabled: swipe.dx === 0; NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
                readonly property real limit: row.isVoice ? Math.min(row.maxBubbleWidth * 1.09, 680)
                                                          : row.maxBubbleWidth
                // From the parts' natural widths, never from the laid-out column (that would
                // feed the width back into itself); rounded up with a pixel to spare, or a short
                // text given its fractional width exactly may still wrap its last word.
                readonly property real natural: Math.ceil(Math.max(80 - 28,
                    senderLabel.visible ? senderLabel.implicitWidth : 0,
                    quoteBox.visible ? Math.max(quoteName.implicitWidth, quoteText.implicitWidth) + 14 : 0,
                    deletedLabel.visible ? deletedLabel.implicitWidth : 0,
                    hiddenLabel.visible ? hiddenLabel.implicitWidth : 0,
                    row.isVoice ? 300 : 0,
                    viewOnceRow.visible ? viewOnceRow.implicitWidth : 0,
                    mediaBlock.visible ? mediaBlock.implicitWidth : 0,
                    messageText.visible ? messageText.implicitWidth : 0,
                    footer.implicitWidth,
                    undeliveredLabel.visible ? undeliveredLabel.implicitWidth : 0)) + 29
                width: Math.min(limit, natural)
                height: content.implicitHeight + 18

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

                    Label {
                        id: senderLabel
                        visible: row.chat.isGroup && !row.mine && row.model.startsRun
                        text: BidiText.isolate(row.model.senderName)
                        textFormat: Text.PlainText
                        font.bold: true
                        font.pixelSize: 13
                        color: AppColors.senderFor(row.model.senderId)
                    }

                    Rectangle {
                        id: quoteBox
                        visible: !row.model.isDeleted && row.model.replyToId.length > 0
                        Layout.fillWidth: true
                        implicitHeight: quote.implicitHeight + 10
                        radius: 8
                        color: Qt.rgba(0, 0, 0, 0.22)
                        Rectangle {
                            width: 3; height: parent.height; radius: 1.5
                            color: AppColors.senderFor(row.model.replyToSender.length > 0
                                                       ? row.model.replyToSender : row.model.senderId)
                        }
                        Column {
                            id: quote
                            x: 10; y: 5
                            width: parent.width - 14
                            Label {
                                id: quoteName
                                width: parent.width
                                text: BidiText.isolate(row.model.replyToSender.length > 0 ? row.model.replyToSender : "Mensagem")
                                textFormat: Text.PlainText
                                font.bold: true
                                font.pixelSize: 12
                                elide: Text.ElideRight
                                color: AppColors.senderFor(row.model.replyToSender.length > 0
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

                    Label {
                        id: deletedLabel
                        objectName: "deletedBody"
                        visible: row.model.isDeleted
                        text: "\u2298 Mensagem apagada"
                        font.italic: true
                        color: Theme.secondaryText
                        font.pixelSize: 14
                    }
                    Label {
                        id: hiddenLabel
                        objectName: "hiddenMediaBody"
                        visible: row.hiddenMedia
                        text: "Mídia oculta até você aceitar a conversa"
                        font.italic: true
                        color: Theme.secondaryText
                        font.pixelSize: 14
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }

                    VoiceRow {
                        visible: row.isVoice
                        Layout.fillWidth: true
                        chat: row.chat
                        // Only a voice note's row reads its waveform: that loads the media.
                        messageId: row.isVoice ? row.model.messageId : ""
                        senderName: row.model.senderName
                        durationSeconds: row.model.mediaDurationSeconds
                        playing: row.playingThis
                        selecting: row.selecting
                    }

                    Row {
                        id: viewOnceRow
                        visible: row.model.isViewOnce && !row.model.isDeleted && !row.hiddenMedia
                        spacing: 6
                        Label {
                            text: row.model.attachmentType === "audio" ? "\u{1F3A4}" : "\u2460"
                            color: row.viewOnceTappable ? Theme.accent : Theme.secondaryText
                            font.pixelSize: 14
                        }
                        Label {
                            id: viewOnceLabel
                            objectName: "viewOnceBody"
                            text: row.mine ? (row.model.isOpened ? "Visualização única enviada" : "Visualização única (enviando…)")
                                           : (row.model.isOpened ? "Visualização única aberta" : "Toque para abrir · visualização única")
                            font.italic: !row.viewOnceTappable
                            color: row.viewOnceTappable ? Theme.text : Theme.secondaryText
                            font.pixelSize: 14
                        }
                        TapHandler {
                            enabled: row.viewOnceTappable && !row.selecting
                            onTapped: row.viewOnceTapped(row.model.messageId)
                        }
                    }

                    MessageMediaView {
                        id: mediaBlock
                        visible: row.hasMediaBlock
                        Layout.bottomMargin: 4
                        source: row.chat.source
                        conversationKey: row.chat.conversationKey
                        messageId: row.hasMediaBlock ? row.model.messageId : ""
                        hidden: row.chat.hidesMedia
                        interactive: !row.selecting
                        maxWidth: row.maxBubbleWidth - 28
                    }

                    Label {
                        id: messageText
                        objectName: "messageText"
                        visible: !row.model.isDeleted && !row.hiddenMedia && !row.isVoice && !row.model.isViewOnce
                                 && row.model.content.length > 0 && row.model.content !== row.model.attachmentName
                        text: BidiText.isolate(row.model.content)
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: "white"
                        font.pixelSize: 15
                        Layout.fillWidth: true
                    }

                    RowLayout {
                        id: footer
                        Layout.alignment: Qt.AlignRight
                        spacing: 4
                        Label {
                            visible: row.model.isViewOnce && !row.model.isDeleted
                            text: "\u2460"; color: Theme.accent; font.pixelSize: 11
                        }
                        Label {
                            visible: row.model.hasExpiry && !row.model.isDeleted
                            text: "\u{1F525}"; color: "#F5B83D"; font.pixelSize: 10
                        }
                        Label {
                            visible: row.model.isEdited && !row.model.isDeleted
                            text: "editada · "; font.italic: true; font.pixelSize: 10
                            color: Theme.secondaryText
                        }
                        Label {
                            objectName: "messageTime"
                            text: row.model.timeText
                            font.pixelSize: 10
                            color: Theme.secondaryText
                        }
                        Label {
                            objectName: "statusMark"
                            visible: row.mine && !row.model.isDeleted
                            text: row.model.status === "pending" ? "\u{1F552}"
                                : row.model.status === "sent" ? "\u2713" : "\u2713\u2713"
                            color: row.model.status === "read" ? Theme.accent : Theme.secondaryText
                            font.pixelSize: 11
                        }
                    }
                    Label {
                        id: undeliveredLabel
                        objectName: "undeliveredNote"
                        visible: row.model.undeliveredText.length > 0
                        text: row.model.undeliveredText
                        color: "#F5B83D"
                        font.pixelSize: 10
                    }
                }

                TapHandler {
                    enabled: !row.isSystem
                    longPressThreshold: 0.5
                    onLongPressed: row.longPressed(row.model.messageId)
                    onTapped: row.tapped(row.model.messageId)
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
