import QtQuick
import Brindamel.Screens.Settings
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// "Notificações": which notifications this account raises and how much they show, and the
// device's update reminder.
Page {
    id: page
    objectName: "notificationSettingsScreen"
    readonly property alias viewModel: vm
    // The texts of buttons read as written, not in capitals.
    font.capitalization: Font.MixedCase
    background: Rectangle { color: "#151515" }

    NotificationSettingsViewModel { id: vm; objectName: "notificationSettingsViewModel" }

    header: ToolBar {
        Material.background: "#151515"
        RowLayout {
            anchors.fill: parent
            IconButton { objectName: "notificationsBack"; iconName: "arrow_back"; text: "Voltar"; onClicked: if (page.StackView.view) page.StackView.view.pop() }
            Label { text: "Notificações"; font.pixelSize: 20; font.weight: Font.DemiBold; Layout.fillWidth: true }
        }
    }

    component Toggle: ItemDelegate {
        // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
        focusPolicy: Qt.StrongFocus
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        id: toggle
        property string title
        property string explanation
        property string glyph
        property bool on
        signal flipped(bool value)
        Layout.fillWidth: true
        implicitHeight: explanation.length > 0 ? 68 : 56
        onClicked: flipped(!on)
        FocusRing {}
        contentItem: RowLayout {
            spacing: 14
            Icon { Layout.preferredWidth: 24; name: toggle.glyph; size: 22; color: toggle.enabled ? "#A3A3A3" : "#6B6B6B" }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { Layout.fillWidth: true; text: toggle.title; color: toggle.enabled ? "#F5F5F5" : "#6B6B6B"; font.pixelSize: 15 }
                Text { Layout.fillWidth: true; visible: toggle.explanation.length > 0; text: toggle.explanation; color: "#A3A3A3"; font.pixelSize: 13 }
            }
            Switch { enabled: toggle.enabled; checked: toggle.on; onToggled: toggle.flipped(checked) }
        }
    }
    component Card: ColumnLayout {
        id: card
        property string title
        default property alias rows: inner.data
        Layout.fillWidth: true
        spacing: 6
        Text { visible: card.title.length > 0; Layout.leftMargin: 6; text: card.title.toUpperCase(); color: "#A3A3A3"; font.pixelSize: 12; font.letterSpacing: 1 }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: inner.implicitHeight
            radius: 14
            color: "#1C1C1C"
            ColumnLayout { id: inner; width: parent.width; spacing: 0 }
        }
    }

    // Tab walks the page; the page scrolls to the focused item.
    FollowFocus { flickable: scroller }
    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 40
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 16
            width: Math.min(parent.width - 32, 760)
            spacing: 18
            Card {
                Toggle {
                    objectName: "masterSwitch"
                    title: "Notificações desta conta"
                    glyph: "notifications"
                    on: vm.enabled
                    onFlipped: (value) => vm.setEnabled(value)
                }
            }
            Card {
                title: "Avisar de"
                Toggle {
                    objectName: "contactsSwitch"
                    enabled: vm.enabled
                    title: "Mensagens de contatos"; glyph: "person"
                    on: vm.contacts
                    onFlipped: (value) => vm.setContacts(value)
                }
                Toggle {
                    objectName: "groupsSwitch"
                    enabled: vm.enabled
                    title: "Mensagens de grupos"; glyph: "group"
                    on: vm.groups
                    onFlipped: (value) => vm.setGroups(value)
                }
                Toggle {
                    objectName: "callsSwitch"
                    enabled: vm.enabled
                    title: "Chamadas"; explanation: "Recebidas e perdidas"; glyph: "call"
                    on: vm.calls
                    onFlipped: (value) => vm.setCalls(value)
                }
                Toggle {
                    objectName: "updatesSwitch"
                    title: "Versões novas do app"; explanation: "Uma vez por dia, no máximo"; glyph: "system_update"
                    on: vm.notifyUpdates
                    onFlipped: (value) => vm.setNotifyUpdates(value)
                }
            }
            Card {
                title: "Conteúdo"
                ItemDelegate {
                    // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
                    focusPolicy: Qt.StrongFocus
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    objectName: "previewRow"
                    Layout.fillWidth: true
                    implicitHeight: 64
                    enabled: vm.enabled
                    onClicked: previewDialog.open()
                    contentItem: RowLayout {
                        spacing: 14
                        Icon { name: "visibility"; size: 22; color: "#A3A3A3" }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text { Layout.fillWidth: true; text: "O que mostrar"; color: vm.enabled ? "#F5F5F5" : "#6B6B6B"; font.pixelSize: 15 }
                            Text { Layout.fillWidth: true; text: vm.previewLabel; color: "#A3A3A3"; font.pixelSize: 13; textFormat: Text.PlainText }
                        }
                        Icon { name: "chevron_right"; color: "#6B6B6B"; size: 24 }
                    }
                }
            }
        }
    }

    ChoiceDialog {
        id: previewDialog
        title: "O que mostrar"
        note: "A notificação pode aparecer na tela de bloqueio. Escolha quanto ela mostra."
        labels: [vm.labelOf(0), vm.labelOf(1), vm.labelOf(2)]
        current: vm.preview
        onChosen: (index) => vm.setPreview(index)
    }
}
