import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme

// The message requests from people who are not contacts.
Page {
    id: page
    objectName: "messageRequestsScreen"
    property var closeCallback: null
    background: Rectangle { color: Theme.windowBackground }
    header: ToolBar {
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                text: "Fechar"
                onClicked: {
                    if (page.closeCallback) page.closeCallback()
                    else if (page.StackView.view) page.StackView.view.pop()
                }
            }
            Label { Layout.fillWidth: true; text: "Solicitações de mensagem"; font.bold: true; color: Theme.text }
        }
    }
}
