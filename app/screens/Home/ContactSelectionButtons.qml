import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme

// The actions for the selected contacts: rename and view only for exactly one known contact.
RowLayout {
    id: buttons
    property var home
    readonly property var st: home.state
    readonly property var only: st.selectedContacts.length === 1 ? home.contactInfo(st.selectedContacts[0]) : ({})
    readonly property bool oneKnown: only.key !== undefined
    spacing: 0
    ToolButton {
        objectName: "contactAction-edit"
        visible: buttons.oneKnown
        text: "\u270E"
        ToolTip.text: "Editar nome"
        ToolTip.visible: hovered
        onClicked: {
            const key = buttons.only.key
            buttons.st.clearContactSelection()
            buttons.home.showEditContactDialog(key)
        }
    }
    ToolButton {
        objectName: "contactAction-view"
        visible: buttons.oneKnown
        text: "\u2139"
        ToolTip.text: "Ver contato"
        ToolTip.visible: hovered
        onClicked: {
            const contact = buttons.only
            buttons.st.clearContactSelection()
            buttons.home.pushContactDetail(contact.key, contact.name)
        }
    }
    ToolButton {
        objectName: "contactAction-delete"
        text: "\u2715"
        Material.foreground: "#FF5A5F"
        ToolTip.text: "Excluir contatos"
        ToolTip.visible: hovered
        onClicked: buttons.home.showDeleteContactsDialog(buttons.st.selectedContacts, false)
    }
}
