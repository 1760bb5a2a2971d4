import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme

// Deleting the selected conversations (and leaving their groups first).
Dialog {
    id: dialog
    objectName: "deleteConversationsDialog"
    property var home
    property var texts: ({})
    parent: Overlay.overlay
    anchors.centerIn: parent
    // The overlay goes before the dialog when the window closes.
    width: parent ? Math.min(parent.width - 48, 420) : 420
    modal: true
    Material.theme: Material.Dark
    Overlay.modal: Rectangle { color: "#99000000" }
    title: texts.title || ""
    onClosed: destroy()
    Label {
        objectName: "deleteConversationsBody"
        width: Math.min((dialog.parent ? dialog.parent.width : 468) - 48, 420) - dialog.leftPadding - dialog.rightPadding
        text: dialog.texts.body || ""
        wrapMode: Text.Wrap
        color: Theme.secondaryText
    }
    footer: DialogButtonBox {
        Button {
            objectName: "deleteConversationsCancel"
            text: "Cancelar"
            flat: true
            Material.foreground: Theme.secondaryText
            onClicked: dialog.close()
        }
        Button {
            objectName: "deleteConversationsConfirm"
            text: dialog.texts.button || ""
            highlighted: true
            Material.accent: "#FF5A5F"
            onClicked: {
                dialog.close()
                dialog.home.selectionActions.confirmDelete()
            }
        }
    }
}
