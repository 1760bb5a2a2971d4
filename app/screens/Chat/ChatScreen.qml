import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The conversation screen: its name, and back or close.
Page {
    id: page
    objectName: "chatScreen"
    property string conversationKey
    property string conversationName
    property bool embedded: false
    property var closeCallback: null
    property var openTargetCallback: null
    background: Rectangle { color: Theme.windowBackground }

    function close() {
        if (closeCallback) closeCallback()
        else if (StackView.view && StackView.view.depth > 1) StackView.view.pop()
    }

    header: ToolBar {
        background: Rectangle { color: Theme.surface }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "chatBack"
                text: page.embedded ? "\u2715" : "\u2190"
                onClicked: page.close()
            }
            Label {
                objectName: "chatTitle"
                Layout.fillWidth: true
                text: BidiText.isolate(page.conversationName)
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.bold: true
                color: Theme.text
            }
        }
    }
}
