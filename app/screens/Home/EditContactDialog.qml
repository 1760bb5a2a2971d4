import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// A private nickname for a contact; empty gives back the name the person chose.
Dialog {
    id: dialog
    objectName: "editContactDialog"
    property var home
    property var contact: ({})
    readonly property string profileName: contact.profileName || ""
    parent: Overlay.overlay
    anchors.centerIn: parent
    // The overlay goes before the dialog when the window closes.
    width: parent ? Math.min(parent.width - 48, 420) : 420
    modal: true
    Material.theme: Material.Dark
    Overlay.modal: Rectangle { color: "#99000000" }
    title: "Apelido do contato"
    onOpened: field.forceActiveFocus()
    onClosed: destroy()
    ColumnLayout {
        width: parent.width
        TextField {
            id: field
            objectName: "nicknameField"
            Layout.fillWidth: true
            text: dialog.contact.nickname || ""
            placeholderText: dialog.profileName.length > 0 ? dialog.profileName : (dialog.contact.name || "")
            Label { text: "Apelido (só você vê)"; color: Theme.secondaryText; font.pixelSize: 11; y: -14 }
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            font.pixelSize: 12
            text: dialog.profileName.length > 0
                  ? "Em branco: usar \"" + BidiText.isolate(dialog.profileName) + "\", o nome que a pessoa escolheu"
                  : "Em branco: usar o nome que a pessoa escolher"
            textFormat: Text.PlainText
        }
    }
    footer: DialogButtonBox {
        Button { text: "Cancelar"; flat: true; onClicked: dialog.close() }
        Button {
            objectName: "nicknameSave"
            text: "Salvar"
            highlighted: true
            Material.accent: Theme.accent
            onClicked: {
                const message = dialog.home.actions.saveNickname(dialog.contact.key, field.text)
                dialog.close()
                SnackBars.show(message)
            }
        }
    }
}
