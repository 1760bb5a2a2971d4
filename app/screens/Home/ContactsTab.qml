import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The accounts seen on the local network that are not saved, then the saved contacts; each
// section keeps its header and its empty text when nothing is left in it.
Item {
    id: tab
    objectName: "contactsTab"
    property var home
    readonly property var model: home.contacts

    Component {
        id: peerHeader
        ColumnLayout {
            spacing: 4
            RowLayout {
                Layout.leftMargin: 16
                Layout.topMargin: 12
                spacing: 6
                Icon { name: "wifi"; color: Theme.accent; size: 16 }
                Text { text: "NA SUA REDE WI-FI"; color: Theme.accent; font.pixelSize: 11; font.bold: true; font.letterSpacing: 1 }
            }
            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                text: "Pessoas com o Brindamel aberto na mesma rede Wi-Fi. Ninguém é salvo sem você pedir."
                wrapMode: Text.Wrap
                color: Theme.secondaryText
                font.pixelSize: 12
            }
        }
    }
    Component {
        id: savedHeader
        ColumnLayout {
            spacing: 0
            Item { implicitHeight: 16 }
            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.divider }
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 8
                Layout.topMargin: 8
                Icon { name: "contacts"; color: Theme.secondaryText; size: 16 }
                Text {
                    objectName: "savedContactsHeader"
                    Layout.fillWidth: true
                    text: "MEUS CONTATOS SALVOS (" + tab.model.savedCount + ")"
                    color: Theme.secondaryText
                    font.pixelSize: 11
                    font.bold: true
                    font.letterSpacing: 1
                }
                Button {
                    objectName: "contactsNew"
                    flat: true
                    text: "+ Novo"
                    Material.foreground: Theme.accent
                    font.pixelSize: 12
                    onClicked: tab.home.addContact("")
                }
            }
        }
    }

    ListView {
        id: list
        objectName: "contactsList"
        // Reached by Tab; the arrows move through the rows and Enter opens one.
        activeFocusOnTab: true
        Keys.onReturnPressed: if (currentItem) currentItem.activate()
        Keys.onEnterPressed: if (currentItem) currentItem.activate()
        anchors.fill: parent
        clip: true
        model: tab.model
        section.property: "section"
        section.delegate: Loader {
            required property string section
            width: list.width
            sourceComponent: section === "peer" ? peerHeader : savedHeader
        }
        header: Column {
            width: list.width
            Loader { width: parent.width; active: tab.model.peerCount === 0; sourceComponent: peerHeader }
            Rectangle {
                objectName: "peersSearching"
                visible: tab.model.peerCount === 0
                x: 16
                width: parent.width - 32
                height: visible ? 44 : 0
                radius: 10
                color: Theme.surface
                Row {
                    anchors.centerIn: parent
                    spacing: 8
                    Icon { name: "wifi_find"; color: Theme.secondaryText; size: 18; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        text: "Procurando na rede local\u2026"
                        color: Theme.secondaryText
                        font.pixelSize: 13
                    }
                }
            }
        }
        footer: Column {
            width: list.width
            Loader { width: parent.width; active: tab.model.savedCount === 0; sourceComponent: savedHeader }
            ColumnLayout {
                objectName: "contactsEmpty"
                visible: tab.model.savedCount === 0
                width: parent.width
                spacing: 6
                Item { implicitHeight: 16 }
                Icon { Layout.alignment: Qt.AlignHCenter; name: "contacts"; size: 44; color: Theme.mutedText }
                Text { Layout.alignment: Qt.AlignHCenter; text: "Nenhum contato salvo ainda"; color: Theme.text; font.pixelSize: 15 }
                Text {
                    Layout.fillWidth: true
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Toque em \"Novo\" ou salve alguém que apareceu na sua rede acima."
                    color: Theme.secondaryText
                    font.pixelSize: 13
                }
            }
        }
        delegate: ContactRow { width: list.width; home: tab.home }
    }
}
