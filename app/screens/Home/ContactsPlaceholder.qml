import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme

Placeholder {
    objectName: "contactsPlaceholder"
    property var home
    glyph: "contacts"
    pill: "Sem telefone, sem e-mail"
    pillColor: Theme.accent
    title: "Seus contatos"
    line: "Adicione alguém pelo QR code ou pelo link do cartão para conversar e ligar."
    Button {
        text: "Adicionar Novo Contato"
        highlighted: true
        Material.accent: Theme.accent
        onClicked: home.addContact("")
    }
}
