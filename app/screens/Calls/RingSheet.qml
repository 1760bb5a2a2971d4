import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Calls.Widgets

// Whom to ring into the room: the candidates with tick boxes; members rung just now wait.
Drawer {
    id: sheet
    objectName: "ringSheet"
    signal chosen(var accounts)
    property var entries: []
    property var selected: []
    edge: Qt.BottomEdge
    parent: Overlay.overlay
    width: parent ? parent.width : 400
    height: Math.min(column.implicitHeight + 24, (parent ? parent.height : 600) * 0.7)
    background: Rectangle { color: "#1C1C1C"; radius: 20 }

    function show(list) {
        entries = list
        selected = []
        open()
    }
    function toggle(account) {
        const next = selected.slice()
        const at = next.indexOf(account)
        if (at >= 0) next.splice(at, 1); else next.push(account)
        selected = next
    }

    Column {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6
        Text { text: "Chamar para a sala"; color: "white"; font.pointSize: 18; font.bold: true }
        Text { text: "Toca para quem você escolher, como uma ligação."; color: "#A3A3A3"; font.pointSize: 12 }
        ListView {
            id: list
            width: parent.width
            height: Math.min(contentHeight, sheet.height - 160)
            clip: true
            model: sheet.entries
            delegate: CheckDelegate {
                required property var modelData
                objectName: "ringEntry"
                width: list.width
                enabled: !modelData.recentlyRung
                checked: sheet.selected.indexOf(modelData.account) >= 0
                onClicked: sheet.toggle(modelData.account)
                contentItem: Row {
                    spacing: 10
                    Rectangle {
                        width: 36; height: 36; radius: 18
                        color: AppColors.avatarFor(modelData.name.replace(/~/g, "").trim())
                        Text {
                            anchors.centerIn: parent
                            text: CallSession.initialOf(modelData.name, true)
                            textFormat: Text.PlainText
                            color: "white"
                            font.bold: true
                        }
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            text: modelData.name
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            width: list.width - 120
                            color: "white"
                        }
                        Text {
                            visible: modelData.recentlyRung
                            text: "Chamado agora há pouco"
                            color: "#A3A3A3"
                            font.pointSize: 11
                        }
                    }
                }
            }
        }
        Button {
            objectName: "ringConfirm"
            width: parent.width
            enabled: sheet.selected.length > 0
            highlighted: true
            text: sheet.selected.length === 0 ? "Escolha quem chamar" : "Chamar (" + sheet.selected.length + ")"
            onClicked: {
                const accounts = sheet.selected
                sheet.close()
                sheet.chosen(accounts)
            }
        }
    }
}
