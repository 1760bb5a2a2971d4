import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The accounts of this device, switching on a tap, and "Adicionar conta" while fewer than five.
// `done` is emitted just before a switch or an add starts (the switcher sheet closes on it).
Column {
    id: list
    objectName: "accountList"
    signal done()
    // Tests and previews may give their own model.
    property var model: AccountListModel {}

    function _done() { list.done() }

    Repeater {
        model: list.model
        AccountTile {
            required property string profileId
            required property string title
            required property string avatarName
            required property string avatar
            required property string shortId
            required property bool isCurrent
            required property string unreadText
            required property bool tappable
            objectName: "accountTile_" + profileId
            width: list.width
            onActivated: AccountActions.switchTo(list, profileId, list._done)
        }
    }

    ItemDelegate {
        id: addRow
        objectName: "addAccountRow"
        visible: list.model.canAddMore
        width: list.width
        enabled: !list.model.busy
        onClicked: AccountActions.add(list, list._done)
        contentItem: RowLayout {
            spacing: 14
            Rectangle {
                width: 40; height: 40; radius: 20
                color: KitColors.addAvatar
                Text { anchors.centerIn: parent; text: "+"; color: KitColors.blue; font.pixelSize: 22 }
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Text { text: "Adicionar conta"; color: Theme.text; font.pixelSize: 15 }
                Text { text: "Até 5 contas neste aparelho"; color: Theme.mutedText; font.pixelSize: 12 }
            }
        }
    }
}
