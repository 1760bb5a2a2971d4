import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material

Placeholder {
    objectName: "callsPlaceholder"
    property var home
    glyph: "call"
    pill: "Cifradas de ponta a ponta"
    title: "Chamadas"
    line: "Ligue para seus contatos. Nada é gravado."
    Button {
        text: "Realizar Nova Ligação"
        highlighted: true
        Material.accent: "#34D399"
        onClicked: home.showNewCallSheet()
    }
}
