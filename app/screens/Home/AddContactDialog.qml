import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// A contact link, card or key, typed or pasted; the preview decides what it is.
Dialog {
    id: dialog
    objectName: "addContactDialog"
    property var home
    parent: Overlay.overlay
    anchors.centerIn: parent
    // The overlay goes before the dialog when the window closes.
    width: parent ? Math.min(parent.width - 48, 460) : 460
    modal: true
    Material.theme: Material.Dark
    Overlay.modal: Rectangle { color: "#99000000" }
    title: "Adicionar contato"
    header: DialogTitle { icon: "person_add"; iconColor: Theme.accent; text: dialog.title }
    onOpened: field.forceActiveFocus()
    onClosed: destroy()

    function proceed(text) {
        if (text.trim().length === 0) return
        dialog.close()
        dialog.home.openContactPreview(text)
    }

    RowLayout {
        width: parent.width
        TextField {
            id: field
            objectName: "addContactField"
            Layout.fillWidth: true
            placeholderText: "Link, cartão ou chave"
            onAccepted: dialog.proceed(text)
        }
        IconButton {
            objectName: "addContactPaste"
            iconName: "content_paste"
            tip: "Colar"
            onClicked: {
                const pasted = dialog.home.actions.clipboardText()
                if (pasted.length > 0 && dialog.visible) dialog.proceed(pasted)
            }
        }
    }
    footer: DialogButtonBox {
        Button { text: "Cancelar"; flat: true; onClicked: dialog.close() }
        Button {
            objectName: "addContactProceed"
            text: "Ver contato"
            highlighted: true
            Material.accent: Theme.accent
            onClicked: dialog.proceed(field.text)
        }
    }
}
