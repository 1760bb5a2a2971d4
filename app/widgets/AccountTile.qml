import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// One account of the device: its avatar, name and short key; the check mark for the current
// one, else its unread count. Taps only while `tappable`.
ItemDelegate {
    id: tile
    property string title
    property string avatarName
    property string avatar
    property string shortId
    property bool isCurrent: false
    property string unreadText
    property bool tappable: false
    signal activated()

    width: ListView.view ? ListView.view.width : implicitWidth
    // The current account has no action, yet Tab still reaches it: it tells which account is
    // open. Other rows are out of reach while they cannot be tapped (a switch running).
    enabled: tappable || isCurrent
    hoverEnabled: tappable
    down: tappable && pressed
    focusPolicy: Qt.StrongFocus
    onClicked: if (tile.tappable) tile.activated()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    FocusRing {}

    contentItem: RowLayout {
        spacing: 14
        Avatar {
            objectName: "tileAvatar"
            name: tile.avatarName
            base64Image: tile.avatar
            radius: 20
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Text {
                objectName: "tileTitle"
                Layout.fillWidth: true
                text: BidiText.isolate(tile.title)
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: 15
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                objectName: "tileSubtitle"
                visible: tile.shortId.length > 0
                text: tile.shortId
                textFormat: Text.PlainText
                color: Theme.mutedText
                font.family: "monospace"
                font.pixelSize: 12
                font.letterSpacing: 0.2
            }
        }
        Icon {
            objectName: "tileCheck"
            visible: tile.isCurrent
            name: "check"
            color: KitColors.blue
            size: 20
        }
        CountBadge {
            objectName: "tileUnread"
            visible: !tile.isCurrent && tile.unreadText.length > 0
            text: tile.unreadText
        }
    }
}
