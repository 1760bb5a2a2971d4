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
    readonly property real maxHeight: (parent ? parent.height : 600) * 0.7
    // The list takes what the header and the button leave; the sheet grows with the list.
    height: column.implicitHeight + 24
    background: Rectangle {
        color: "#1C1C1C"
        radius: 20
        // Only the top corners are rounded: the sheet stands on the window's bottom edge.
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 20; color: parent.color }
    }
    // The dark style dims with a light veil; over these dark pages it must darken instead.
    Overlay.modal: Rectangle { color: "#99000000" }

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
        x: 12
        y: 12
        width: sheet.width - 24
        spacing: 6
        Text { text: "Chamar para a sala"; color: "white"; font.pointSize: 18; font.bold: true }
        Text { text: "Toca para quem você escolher, como uma ligação."; color: "#A3A3A3"; font.pointSize: 12 }
        ListView {
            id: list
            width: parent.width
            height: Math.min(count * 56, Math.max(56, sheet.maxHeight - 160))
            clip: true
            model: sheet.entries
            delegate: ItemDelegate {
                required property var modelData
                objectName: "ringEntry"
                width: list.width
                height: 56
                enabled: !modelData.recentlyRung
                readonly property bool ticked: sheet.selected.indexOf(modelData.account) >= 0
                onClicked: sheet.toggle(modelData.account)
                contentItem: Row {
                    spacing: 10
                    // The tick box, drawn here so that it follows the sheet's colours.
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20; height: 20; radius: 4
                        color: ticked ? "#3D8BFF" : "transparent"
                        border.width: 2
                        border.color: ticked ? "#3D8BFF" : "#A3A3A3"
                        opacity: enabled ? 1 : 0.4
                        Icon {
                            anchors.centerIn: parent
                            visible: ticked
                            name: "check"
                            color: "white"
                            size: 18
                        }
                    }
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
                            font.pointSize: 13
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
