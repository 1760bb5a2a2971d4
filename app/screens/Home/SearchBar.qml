import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme

// The search field shared by every tab: one text for all of them.
Rectangle {
    id: bar
    objectName: "homeSearchBar"
    property var home
    readonly property var st: home.state
    implicitHeight: 40
    radius: 20
    color: "#242424"

    readonly property var hints: ["Buscar conversas ou mensagens...", "Buscar no histórico de chamadas...",
                                  "Buscar contatos\u2026"]

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 6
        spacing: 8
        Text { text: "\u26B2"; color: Theme.secondaryText; font.pixelSize: 16; rotation: -45 }
        TextField {
            id: field
            objectName: "homeSearchField"
            Layout.fillWidth: true
            text: bar.st.searchText
            placeholderText: bar.hints[bar.st.tabIndex]
            placeholderTextColor: Theme.mutedText
            color: Theme.text
            background: null
            topPadding: 0
            bottomPadding: 0
            verticalAlignment: TextInput.AlignVCenter
            onTextEdited: bar.st.searchText = text
        }
        ToolButton {
            objectName: "homeSearchClear"
            visible: bar.st.searchQuery.length > 0
            text: "\u2715"
            implicitWidth: 32
            implicitHeight: 32
            onClicked: bar.st.clearSearch()
        }
    }
}
