import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The one-to-one call page: the peer's name, and close.
Page {
    id: page
    objectName: "callScreen"
    property string conversationKey
    property string conversationName
    property string callType: "voice"
    property bool incoming: false
    property bool autoAccept: false
    property string callId
    property bool reattach: false
    background: Rectangle { color: Theme.windowBackground }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        Label {
            objectName: "callName"
            Layout.alignment: Qt.AlignHCenter
            text: BidiText.isolate(page.conversationName)
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 22
        }
        Button {
            objectName: "callClose"
            Layout.alignment: Qt.AlignHCenter
            text: "Fechar"
            onClicked: if (page.StackView.view) page.StackView.view.pop()
        }
    }
}
