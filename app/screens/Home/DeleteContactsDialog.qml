import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme
import Brindamel.Widgets

// Deleting one contact from its menu, or every selected contact.
Dialog {
    id: dialog
    objectName: "deleteContactsDialog"
    property var home
    property var keys: []
    property bool single: false
    property string name
    readonly property int count: keys.length
    parent: Overlay.overlay
    anchors.centerIn: parent
    // The overlay goes before the dialog when the window closes.
    width: parent ? Math.min(parent.width - 48, 420) : 420
    modal: true
    Material.theme: Material.Dark
    Overlay.modal: Rectangle { color: "#99000000" }
    title: single ? "Excluir contato" : "Excluir " + count + " contato(s)?"
    onClosed: destroy()
    Label {
        width: Math.min((dialog.parent ? dialog.parent.width : 468) - 48, 420) - dialog.leftPadding - dialog.rightPadding
        text: dialog.single ? "Deseja remover \"" + BidiText.isolate(dialog.name) + "\" da sua lista de contatos salvos?"
                            : "Os contatos selecionados serão removidos da sua agenda."
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.secondaryText
    }
    footer: DialogButtonBox {
        Button { text: "Cancelar"; flat: true; onClicked: dialog.close() }
        Button {
            objectName: "deleteContactsConfirm"
            text: "Excluir"
            highlighted: true
            Material.accent: "#FF5A5F"
            onClicked: {
                const message = dialog.home.actions.deleteContacts(dialog.keys, dialog.single)
                if (!dialog.single) dialog.home.state.clearContactSelection()
                dialog.close()
                SnackBars.show(message)
            }
        }
    }
}
