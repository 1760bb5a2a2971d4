import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme

// A group's details.
Page {
    id: page
    objectName: "groupDetailScreen"
    property string groupId
    property var closeCallback: null
    property var memberOpenCallback: null
    background: Rectangle { color: Theme.windowBackground }

    function leave() {
        if (closeCallback) closeCallback()
        else if (StackView.view && StackView.view.depth > 1) StackView.view.pop()
    }

    header: ToolBar {
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "groupDetailClose"
                text: page.closeCallback ? "Fechar" : "\u2190"
                onClicked: page.leave()
            }
            Label { Layout.fillWidth: true; text: "Dados do grupo"; font.bold: true; color: Theme.text }
        }
    }
}
