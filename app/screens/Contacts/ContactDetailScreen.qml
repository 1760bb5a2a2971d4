import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// A contact's details, also for an account key that no contact is saved under.
Page {
    id: page
    objectName: "contactDetailScreen"
    property string accountKey
    property string fallbackName
    property var closeCallback: null
    property var openChatCallback: null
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
                objectName: "contactDetailClose"
                text: page.closeCallback ? "Fechar" : "\u2190"
                onClicked: page.leave()
            }
            Label {
                Layout.fillWidth: true
                text: "Dados do contato"
                font.bold: true
                color: Theme.text
            }
        }
    }

    Label {
        objectName: "contactDetailName"
        anchors.centerIn: parent
        text: BidiText.isolate(page.fallbackName.length > 0 ? page.fallbackName
                               : "Peer " + page.accountKey.substring(0, 6) + "...")
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: 20
    }
}
