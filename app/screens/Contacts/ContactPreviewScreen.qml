import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The preview of a contact link, card or key, from which the contact is saved.
Page {
    id: page
    objectName: "contactPreviewScreen"
    property string payload
    background: Rectangle { color: Theme.windowBackground }
    header: ToolBar {
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                text: "\u2190"
                onClicked: if (page.StackView.view) page.StackView.view.pop()
            }
            Label { Layout.fillWidth: true; text: "Contato"; font.bold: true; color: Theme.text }
        }
    }
}
