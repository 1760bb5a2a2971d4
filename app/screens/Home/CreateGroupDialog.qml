import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Media

// A new group: an image, a name and participants from the saved contacts. No minimum of
// participants: alone is allowed.
Dialog {
    id: dialog
    objectName: "createGroupDialog"
    property var home
    // Read again on every change of the account, with the home lists: presence reads the same
    // everywhere at the same moment.
    property var candidates: home.actions.contactList()
    Connections {
        target: dialog.home.source
        function onChanged() { dialog.candidates = dialog.home.actions.contactList() }
    }
    property var chosen: []
    property string image: ""
    // The picker's pages go on the window's stack, under this modal dialog: the dialog steps
    // aside while the user picks and comes back with everything typed and chosen.
    property bool picking: false
    function pickImage() {
        picking = true
        close()
        AvatarPicker.pickImageAsBase64(content, function (value) {
            // The picker answers even when the dialog went meanwhile (its page closed, or the
            // application quitting with the picker open): there is nothing to come back to.
            if (!dialog) return
            if (value) dialog.image = value
            dialog.picking = false
            dialog.open()
        })
    }
    parent: Overlay.overlay
    anchors.centerIn: parent
    // The overlay goes before the dialog when the window closes.
    width: parent ? Math.min(parent.width - 32, 520) : 520
    modal: true
    Material.theme: Material.Dark
    Overlay.modal: Rectangle { color: "#99000000" }
    title: "Criar grupo"
    header: DialogTitle { icon: "group_add"; iconColor: Theme.accent; text: dialog.title }
    onClosed: if (!picking) destroy()

    function toggle(key) {
        const next = chosen.slice()
        const at = next.indexOf(key)
        if (at >= 0) next.splice(at, 1); else next.push(key)
        chosen = next
    }

    Flickable {
        width: parent.width
        implicitHeight: Math.min(content.implicitHeight, 460)
        contentHeight: content.implicitHeight
        clip: true
        ColumnLayout {
            id: content
            width: parent.width
            spacing: 10
            Avatar {
                objectName: "groupImagePreview"
                Layout.alignment: Qt.AlignHCenter
                name: nameField.text
                radius: 36
                isGroup: true
                base64Image: dialog.image
                badge: Component {
                    Rectangle {
                        width: 24; height: 24; radius: 12
                        color: Theme.accent
                        border.color: Theme.surface
                        border.width: 2
                        Icon { anchors.centerIn: parent; name: "photo_camera"; size: 14; color: "white" }
                    }
                }
                onTapped: dialog.pickImage()
                HoverHandler { cursorShape: Qt.PointingHandCursor }
            }
            TextField {
                id: nameField
                objectName: "groupNameField"
                Layout.fillWidth: true
                placeholderText: "Ex: Projeto Alpha, Família..."
                Label { text: "Nome do Grupo"; color: Theme.secondaryText; font.pixelSize: 11; y: -14 }
            }
            RowLayout {
                Layout.fillWidth: true
                Text { Layout.fillWidth: true; text: "SELECIONAR PARTICIPANTES"; color: Theme.secondaryText; font.pixelSize: 11; font.bold: true }
                Text { text: dialog.chosen.length + " selecionado(s)"; color: Theme.accent; font.pixelSize: 12 }
            }
            ListView {
                Layout.fillWidth: true
                implicitHeight: Math.min(contentHeight, 220)
                visible: dialog.candidates.length > 0
                clip: true
                model: dialog.candidates
                delegate: CheckDelegate {
                    required property var modelData
                    width: ListView.view.width
                    checked: dialog.chosen.indexOf(modelData.key) >= 0
                    onClicked: dialog.toggle(modelData.key)
                    contentItem: RowLayout {
                        spacing: 10
                        Avatar { name: modelData.name; radius: 20; base64Image: modelData.avatar }
                        Column {
                            Layout.fillWidth: true
                            Text { text: BidiText.isolate(modelData.name); textFormat: Text.PlainText; color: Theme.text }
                            Text {
                                text: modelData.online ? "\uD83D\uDFE2 Online" : "\u26AA Offline"
                                color: modelData.online ? "#34D399" : "#A3A3A3"
                                font.pixelSize: 12
                            }
                        }
                    }
                }
            }
            Text {
                Layout.fillWidth: true
                visible: dialog.candidates.length === 0
                horizontalAlignment: Text.AlignHCenter
                text: "Nenhum contato salvo ainda.\nAdicione contatos primeiro para convidá-los."
                color: Theme.secondaryText
            }
        }
    }
    footer: DialogButtonBox {
        Button { text: "Cancelar"; flat: true; onClicked: dialog.close() }
        Button {
            objectName: "createGroupConfirm"
            text: "Criar grupo"
            highlighted: true
            Material.accent: Theme.accent
            onClicked: {
                const problem = dialog.home.actions.groupNameProblem(nameField.text)
                if (problem.length > 0) {
                    SnackBars.show(problem)
                    return
                }
                const name = nameField.text
                const members = dialog.chosen
                const image = dialog.image
                const actions = dialog.home.actions
                dialog.close()
                actions.createGroup(name, members, image)
            }
        }
    }
}
