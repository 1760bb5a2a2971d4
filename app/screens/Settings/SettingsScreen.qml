import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme

// The settings.
Page {
    id: page
    objectName: "settingsScreen"
    background: Rectangle { color: Theme.windowBackground }
    header: ToolBar {
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            ToolButton { text: "\u2190"; onClicked: if (page.StackView.view) page.StackView.view.pop() }
            Label { Layout.fillWidth: true; text: "Configurações"; font.bold: true; color: Theme.text }
        }
    }
}
