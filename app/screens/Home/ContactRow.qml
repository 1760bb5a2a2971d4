import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// A saved contact (chat, call, menu) or a local-network peer (save).
Rectangle {
    id: row
    property var home
    required property string key
    required property string section
    required property string title
    required property string subtitle
    required property string name
    required property string address
    required property string avatar
    required property bool online
    readonly property bool peer: section === "peer"
    readonly property var st: home.state
    readonly property bool selected: !peer && st.selectedContacts.indexOf(key) >= 0
    readonly property bool activeRow: home.wide && st.selectedContactId === key
    objectName: "contactRow-" + key
    implicitHeight: peer ? 68 : 68
    color: selected ? Qt.rgba(0.239, 0.545, 1, 0.18) : activeRow ? Qt.rgba(0.239, 0.545, 1, 0.15) : "transparent"

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 6
        spacing: 12
        Item {
            width: row.peer ? 44 : 48
            height: width
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: Theme.accent
                visible: row.selected
                Icon { anchors.centerIn: parent; name: "check"; color: "white"; size: 24 }
            }
            Avatar {
                visible: !row.selected
                name: row.peer ? row.address : row.title
                radius: parent.width / 2
                base64Image: row.avatar
            }
            Rectangle {
                visible: !row.selected
                width: row.peer ? 10 : 11
                height: width
                radius: width / 2
                color: row.online ? "#34D399" : "#A3A3A3"
                border.color: Theme.windowBackground
                border.width: 1.5
                anchors.right: parent.right
                anchors.bottom: parent.bottom
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            Text {
                objectName: "contactTitle"
                Layout.fillWidth: true
                text: BidiText.isolate(row.title)
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 15
                elide: Text.ElideRight
            }
            // One line whose end, the presence, never gives way: what comes before it (a key, a
            // second name) is cut instead.
            RowLayout {
                id: subtitleLine
                readonly property int presenceAt: row.subtitle.lastIndexOf(" • ")
                Layout.fillWidth: true
                spacing: 0
                Text {
                    objectName: "contactSubtitle"
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.maximumWidth: implicitWidth
                    text: BidiText.isolate(subtitleLine.presenceAt >= 0 ? row.subtitle.slice(0, subtitleLine.presenceAt) : row.subtitle)
                    textFormat: Text.PlainText
                    color: row.online ? "#34D399" : "#A3A3A3"
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                Text {
                    objectName: "contactPresence"
                    visible: subtitleLine.presenceAt >= 0
                    text: visible ? row.subtitle.slice(subtitleLine.presenceAt) : ""
                    textFormat: Text.PlainText
                    color: row.online ? "#34D399" : "#A3A3A3"
                    font.pixelSize: 12
                }
                Item { Layout.fillWidth: true }
            }
        }
        IconTextButton {
            objectName: "peerSave"
            visible: row.peer
            iconName: "person_add"
            text: "Salvar"
            Material.background: Theme.accent
            Material.foreground: "white"
            onClicked: row.home.addContact(row.key)
        }
        IconButton {
            objectName: "contactChat"
            visible: !row.peer
            iconName: "chat"
            iconColor: Theme.accent
            tip: "Conversar"
            onClicked: row.home.openChatWithContact(row.key, row.name)
        }
        IconButton {
            objectName: "contactCall"
            visible: !row.peer
            iconName: "call"
            iconColor: "#34D399"
            tip: "Ligar"
            onClicked: row.home.startCall(row.key, row.home.callName(row.key, row.name), "voice")
        }
        IconButton {
            objectName: "contactMenu"
            visible: !row.peer
            iconName: "more_vert"
            text: "Opções do contato"
            onClicked: menu.open()
            Menu {
                id: menu
                // Opens leftwards from the button at the row's end.
                x: parent.width - width
                y: parent.height
                MenuItem { text: "Ver Contato"; onTriggered: row.home.pushContactDetail(row.key, row.name) }
                MenuItem { text: "Editar nome"; onTriggered: row.home.showEditContactDialog(row.key) }
                MenuItem {
                    text: "Excluir contato"
                    palette.windowText: "#FF5A5F"
                    onTriggered: row.home.showDeleteContactsDialog([row.key], true)
                }
            }
        }
    }
    FocusRing { radius: 0; anchors.margins: 1; visible: row.ListView.isCurrentItem && row.ListView.view.activeFocus }
    TapHandler {
        onTapped: row.activate()
        onLongPressed: if (!row.peer) row.st.toggleContact(row.key)
    }
    function activate() {
        if (row.peer) {
            if (row.home.wide) row.st.selectedContactId = row.key
            else row.home.pushContactDetail(row.key, row.name)
        } else if (row.st.selectedContacts.length > 0) {
            row.st.toggleContact(row.key)
        } else if (row.home.wide) {
            row.st.selectedContactId = row.key
        } else {
            row.home.pushContactDetail(row.key, row.name)
        }
    }
    // The desktop's way to what a long press does.
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: if (!row.peer) row.st.toggleContact(row.key)
    }
}
