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
    // The device's accounts unless a preview gives its own.
    property var model: AccountListModel {}

    function _done() { list.done() }
    // A column leaves out rows of zero width, and then has no size a layout could stretch: rows
    // take their own width until the list is given one.
    function _rowWidth(own) { return list.width > 0 ? list.width : own }

    Repeater {
        model: list.model
        AccountTile {
            required property var model
            objectName: "accountTile_" + model.profileId
            width: list._rowWidth(implicitWidth)
            title: model.title
            avatarName: model.avatarName
            avatar: model.avatar
            shortId: model.shortId
            isCurrent: model.isCurrent
            unreadText: model.unreadText
            tappable: model.tappable
            onActivated: AccountActions.switchTo(list, model.profileId, list._done)
        }
    }

    ItemDelegate {
        id: addRow
        objectName: "addAccountRow"
        visible: !!list.model && list.model.canAddMore
        width: list._rowWidth(implicitWidth)
        enabled: !!list.model && !list.model.busy
        focusPolicy: Qt.StrongFocus
        onClicked: AccountActions.add(list, list._done)
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        FocusRing {}
        contentItem: RowLayout {
            spacing: 14
            Rectangle {
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                radius: 20
                color: KitColors.addAvatar
                Icon { anchors.centerIn: parent; name: "add"; color: KitColors.blue; size: 24 }
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Text { Layout.fillWidth: true; text: "Adicionar conta"; color: Theme.text; font.pixelSize: 15 }
                Text { Layout.fillWidth: true; text: "Até 5 contas neste aparelho"; color: Theme.mutedText; font.pixelSize: 12 }
            }
        }
    }
}
