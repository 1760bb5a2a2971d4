import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// One conversation: avatar, name with its marks, the last message, its time and the unread pill.
Rectangle {
    id: row
    property var home
    required property string key
    required property string name
    required property string peer
    required property string groupId
    required property string avatar
    required property string timeText
    required property string preview
    required property string statusMark
    required property int unread
    required property bool hasMessages
    required property bool saved
    required property bool isGroup
    required property bool pinned
    required property bool muted
    required property bool online
    required property int index

    readonly property var st: home.state
    readonly property bool selected: st.selectedConversations.indexOf(key) >= 0
    readonly property bool activeRow: home.wide && st.selectedConversationId === key
    objectName: "conversationRow-" + key
    implicitHeight: 76
    color: selected ? Qt.rgba(0.239, 0.545, 1, 0.18) : activeRow ? Qt.rgba(0.239, 0.545, 1, 0.15) : "transparent"
    Behavior on color { ColorAnimation { duration: 180 } }

    Rectangle {
        anchors.bottom: parent.bottom
        x: 72
        width: parent.width - 72
        height: 1
        color: Theme.divider
        visible: row.index < row.home.conversations.count - 1
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 14
        spacing: 12

        Item {
            width: 52
            height: 52
            Rectangle {
                anchors.fill: parent
                radius: 26
                color: Theme.accent
                visible: row.selected || row.saved
                Icon {
                    anchors.centerIn: parent
                    name: row.selected ? "check" : "bookmark"
                    color: "white"
                    size: 24
                }
            }
            Avatar {
                visible: !row.selected && !row.saved
                name: row.name
                radius: 26
                base64Image: row.avatar
                isGroup: row.isGroup
            }
            Rectangle {
                objectName: "onlineDot"
                visible: row.online
                width: 14
                height: 14
                radius: 7
                color: "#34D399"
                border.color: Theme.windowBackground
                border.width: 2
                anchors.right: parent.right
                anchors.bottom: parent.bottom
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            RowLayout {
                spacing: 4
                Layout.fillWidth: true
                Text {
                    objectName: "conversationName"
                    Layout.fillWidth: true
                    text: BidiText.isolate(row.name)
                    textFormat: Text.PlainText
                    color: "white"
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                Icon { objectName: "mutedMark"; visible: row.muted; name: "notifications_off"; color: Theme.secondaryText; size: 15 }
                Icon { objectName: "pinnedMark"; visible: row.pinned && !row.saved; name: "push_pin"; color: Theme.secondaryText; size: 15 }
            }
            RowLayout {
                spacing: 4
                Layout.fillWidth: true
                Icon {
                    objectName: "statusMark"
                    visible: row.statusMark.length > 0
                    name: row.statusMark === "pending" ? "schedule" : row.statusMark === "sent" ? "check" : "done_all"
                    color: row.statusMark === "read" ? Theme.accent : Theme.secondaryText
                    size: 16
                }
                Text {
                    objectName: "conversationPreview"
                    Layout.fillWidth: true
                    readonly property string plain: BidiText.isolate(row.preview)
                    readonly property bool colourEmoji: EmojiText.needsColour(plain)
                    // Rich text is not elided: a long one is cut at the row's edge instead.
                    text: colourEmoji ? EmojiText.rich(plain, true) : plain
                    textFormat: colourEmoji ? Text.RichText : Text.PlainText
                    clip: colourEmoji
                    color: row.hasMessages ? Theme.secondaryText : Theme.mutedText
                    font.pixelSize: 13
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
        }

        ColumnLayout {
            spacing: 6
            Layout.alignment: Qt.AlignVCenter
            Text {
                objectName: "conversationTime"
                Layout.alignment: Qt.AlignRight
                text: row.timeText
                color: Theme.secondaryText
                font.pixelSize: 11
            }
            Item {
                Layout.alignment: Qt.AlignRight
                implicitWidth: Math.max(pill.visible ? pill.width : 14, 14)
                implicitHeight: 18
                LockGlyph {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: row.saved || row.unread === 0
                    color: row.saved ? "#34D399" : Theme.accent
                    outline: !row.saved
                    size: 14
                }
                Rectangle {
                    id: pill
                    objectName: "unreadPill-" + row.key
                    anchors.right: parent.right
                    visible: !row.saved && row.unread > 0
                    height: 18
                    width: Math.max(18, count.implicitWidth + 10)
                    radius: 9
                    color: row.muted ? "#6B6B6B" : Theme.accent
                    Text {
                        id: count
                        anchors.centerIn: parent
                        text: row.unread
                        color: "white"
                        font.pixelSize: 10
                        font.bold: true
                    }
                }
            }
        }
    }

    function activate() {
        if (row.st.selectedConversations.length > 0) row.st.toggleConversation(row.key)
        else if (row.home.wide) row.home.selectConversationInStage(row.key, row.saved, row.groupId, row.peer, row.name)
        else row.home.openChat(row.key)
    }
    TapHandler {
        onTapped: row.activate()
        onLongPressed: row.st.toggleConversation(row.key)
    }
    FocusRing { radius: 0; anchors.margins: 1; visible: row.ListView.isCurrentItem && row.ListView.view.activeFocus }
    // The desktop's way to what a long press does.
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: row.st.toggleConversation(row.key)
    }
}
