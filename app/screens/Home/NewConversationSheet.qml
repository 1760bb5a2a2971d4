import QtQuick
import Brindamel.Screens.Home

HomeSheet {
    id: sheet
    objectName: "newConversationSheet"
    SheetRow {
        glyph: "group_add"
        title: "Novo grupo"
        subtitle: "Converse com várias pessoas ao mesmo tempo"
        onChosen: { sheet.close(); sheet.home.showCreateGroupDialog() }
    }
    SheetRow {
        glyph: "person_add"
        circle: "#3A3A3A"
        title: "Nova conversa"
        subtitle: "Pelo QR code, link ou ID da pessoa"
        onChosen: { sheet.close(); sheet.home.addContact("") }
    }
}
