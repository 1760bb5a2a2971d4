import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The actions for the selected contacts: rename and view only for exactly one known contact.
RowLayout {
    id: buttons
    property var home
    readonly property var st: home.state
    readonly property var only: st.selectedContacts.length === 1 ? home.contactInfo(st.selectedContacts[0]) : ({})
    readonly property bool oneKnown: only.key !== undefined
    spacing: 0
    IconButton {
        objectName: "contactAction-edit"
        visible: buttons.oneKnown
        iconName: "edit"
        tip: "Editar nome"
        onClicked: {
            const key = buttons.only.key
            buttons.st.clearContactSelection()
            buttons.home.showEditContactDialog(key)
        }
    }
    IconButton {
        objectName: "contactAction-view"
        visible: buttons.oneKnown
        iconName: "info"
        tip: "Ver contato"
        onClicked: {
            const contact = buttons.only
            buttons.st.clearContactSelection()
            buttons.home.pushContactDetail(contact.key, contact.name)
        }
    }
    IconButton {
        objectName: "contactAction-delete"
        iconName: "delete"
        iconColor: "#FF5A5F"
        tip: "Excluir contatos"
        onClicked: buttons.home.showDeleteContactsDialog(buttons.st.selectedContacts, false)
    }
}
