import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Requests

// The row above the conversations that leads to the people who wrote without being contacts;
// nothing at all while there are none.
ItemDelegate {
    // Rows are reached by Tab (the toolkit leaves them out) and open with Enter.
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    id: entry
    objectName: "messageRequestsEntry"
    visible: requests.count > 0
    implicitHeight: visible ? 68 : 0
    background: Rectangle { color: "#1C1C1C" }

    MessageRequestsModel { id: requests }

    contentItem: RowLayout {
        spacing: 12
        Rectangle {
            width: 40; height: 40; radius: 20
            color: "#1F3D8BFF"
            Icon { anchors.centerIn: parent; name: "mail"; color: "#3D8BFF"; size: 22 }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { text: "Solicitações de mensagem"; color: "white"; font.bold: true }
            Label { objectName: "requestsEntrySubtitle"; text: requests.entrySubtitle; color: Theme.secondaryText; font.pixelSize: 12 }
        }
        Icon { name: "chevron_right"; color: Theme.secondaryText; size: 24 }
    }
    onClicked: {
        let item = entry
        while (item && !item.StackView.view) item = item.parent
        // By address: the navigator outlives the layout this entry sits in, and a page made in the
        // entry's context would lose it when a resize rebuilds that layout.
        if (item) item.StackView.view.push("qrc:/qt/qml/Brindamel/Screens/Requests/MessageRequestsScreen.qml")
    }
}
