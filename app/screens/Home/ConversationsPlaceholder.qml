import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme
import Brindamel.Widgets

Placeholder {
    objectName: "conversationsPlaceholder"
    property var home
    glyph: "chat"
    pill: "Cifrado de ponta a ponta"
    title: "Brindamel"
    line: "Escolha uma conversa ao lado ou comece uma nova."
    IconTextButton {
        iconName: "chat"
        text: "Nova conversa"
        highlighted: true
        Material.accent: Theme.accent
        onClicked: home.showNewConversationSheet()
    }
    IconTextButton {
        iconName: "group_add"
        text: "Criar grupo"
        flat: true
        onClicked: home.showCreateGroupDialog()
    }
}
