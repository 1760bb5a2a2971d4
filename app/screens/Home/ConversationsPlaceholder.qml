import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme

Placeholder {
    objectName: "conversationsPlaceholder"
    property var home
    glyph: "\u2709"
    pill: "Cifrado de ponta a ponta"
    title: "Brindamel"
    line: "Escolha uma conversa ao lado ou comece uma nova."
    Button {
        text: "\u2709  Nova conversa"
        highlighted: true
        Material.accent: Theme.accent
        onClicked: home.showNewConversationSheet()
    }
    Button {
        text: "\u2295  Criar grupo"
        flat: true
        onClicked: home.showCreateGroupDialog()
    }
}
