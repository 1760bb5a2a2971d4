import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The incoming group ring: who calls, and close.
Page {
    id: page
    objectName: "groupRingScreen"
    // {"id", "caller", "name", "isVideo", "autoAccept", "groupId"}
    property var event: ({})
    background: Rectangle { color: Theme.windowBackground }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        Label {
            objectName: "groupRingName"
            Layout.alignment: Qt.AlignHCenter
            text: BidiText.isolate(page.event.name || "") + " está chamando você para a sala de voz"
            textFormat: Text.PlainText
            color: Theme.text
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            text: "Fechar"
            onClicked: if (page.StackView.view) page.StackView.view.pop()
        }
    }
}
