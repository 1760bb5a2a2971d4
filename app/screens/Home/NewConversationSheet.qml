import QtQuick
import Brindamel.Screens.Home

HomeSheet {
    id: sheet
    objectName: "newConversationSheet"
    SheetRow {
        glyph: "\u2295"
        title: "Novo grupo"
        subtitle: "Converse com várias pessoas ao mesmo tempo"
        onChosen: { sheet.close(); sheet.home.showCreateGroupDialog() }
    }
    SheetRow {
        glyph: "\u263A"
        circle: "#3A3A3A"
        title: "Nova conversa"
        subtitle: "Pelo QR code, link ou ID da pessoa"
        onChosen: { sheet.close(); sheet.home.addContact("") }
    }
}
