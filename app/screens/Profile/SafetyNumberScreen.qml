import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Profile
import Brindamel.Widgets

// The safety code of a one-to-one conversation, to compare with the other person's device.
Page {
    id: page
    objectName: "safetyNumberScreen"
    property string accountKey
    property string conversationName

    // Sized by its navigator; a fixed hint keeps the wrapped texts from sizing the page.
    implicitWidth: 360
    background: Rectangle { color: Theme.windowBackground }
    header: ToolBar {
        Material.background: Theme.windowBackground
        RowLayout {
            anchors.fill: parent
            IconButton { objectName: "safetyBack"; iconName: "arrow_back"; text: "Voltar"; onClicked: page.StackView.view.pop() }
            Label { text: "Código de segurança"; font.bold: true; font.pixelSize: 18; Layout.fillWidth: true }
        }
    }
    SafetyViewModel { id: vm; accountKey: page.accountKey; conversationName: page.conversationName }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ReadableWidth {
            width: scroll.availableWidth
            height: column.implicitHeight + 32
            ColumnLayout {
                id: column
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 16
                Label {
                    objectName: "safetyIntro"
                    Layout.fillWidth: true
                    text: vm.intro
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.secondaryText
                    font.pixelSize: 14
                }
                Rectangle {
                    Layout.fillWidth: true
                    color: Theme.surface
                    radius: 14
                    implicitHeight: Math.max(grid.implicitHeight, 60) + 32
                    GridLayout {
                        id: grid
                        objectName: "safetyGrid"
                        visible: vm.groups.length > 0
                        x: 16; y: 16
                        width: parent.width - 32
                        columns: 3
                        rowSpacing: 14
                        Repeater {
                            model: vm.groups
                            Label {
                                objectName: "safetyGroup"
                                Layout.fillWidth: true
                                horizontalAlignment: Text.AlignHCenter
                                text: modelData
                                font.family: "monospace"
                                font.pixelSize: 20
                                font.weight: Font.DemiBold
                                font.letterSpacing: 2
                                color: "#F5F5F5"
                            }
                        }
                    }
                    Label {
                        objectName: "safetyError"
                        visible: vm.groups.length === 0 && vm.errorText.length > 0
                        anchors.centerIn: parent
                        width: parent.width - 32
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: vm.errorText
                        textFormat: Text.PlainText
                        color: "#FF5A5F"
                    }
                    BusyIndicator {
                        objectName: "safetyBusy"
                        anchors.centerIn: parent
                        visible: vm.groups.length === 0 && vm.errorText.length === 0
                        running: visible
                    }
                }
                Tip { icon: "check_circle"; text: "Iguais: tudo certo. O código não muda, a menos que um de vocês crie uma conta nova." }
                Tip { icon: "warning"; text: "Diferentes: não mande nada sensível e confirme com a pessoa se ela trocou de conta." }
            }
        }
    }

    component Tip: RowLayout {
        property string icon
        property string text
        Layout.fillWidth: true
        spacing: 10
        Icon { name: parent.icon; color: Theme.secondaryText; size: 20; Layout.alignment: Qt.AlignTop }
        Label { text: parent.text; color: Theme.secondaryText; font.pixelSize: 13; wrapMode: Text.Wrap; Layout.fillWidth: true }
    }
}
