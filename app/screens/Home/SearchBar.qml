import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The search field shared by every tab: one text for all of them.
Rectangle {
    id: bar
    objectName: "homeSearchBar"
    property var home
    readonly property var st: home.state
    implicitHeight: 40
    radius: 20
    color: "#242424"

    // The field draws no frame of its own: the bar is ringed while the field has the focus.
    FocusRing { anchors.margins: -2; radius: bar.radius + 2; visible: field.activeFocus }

    readonly property var hints: ["Buscar conversas ou mensagens...", "Buscar no histórico de chamadas...",
                                  "Buscar contatos\u2026"]

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 6
        spacing: 8
        Icon { name: "search"; color: Theme.secondaryText; size: 20 }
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
        IconButton {
            objectName: "homeSearchClear"
            visible: bar.st.searchQuery.length > 0
            iconName: "close"
            iconSize: 18
            text: "Limpar busca"
            implicitWidth: 32
            implicitHeight: 32
            onClicked: bar.st.clearSearch()
        }
    }
}
