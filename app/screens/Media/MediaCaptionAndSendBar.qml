import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The bar under a photo or video about to be sent: the caption, the view-once switch and the
// round send button. `caption` follows the field; `edited` reports what the user types.
Rectangle {
    id: bar
    objectName: "mediaCaptionAndSendBar"

    property string caption
    property bool viewOnce: false
    property bool busy: false
    signal edited(string text)
    signal toggleViewOnce()
    signal send()

    readonly property color accent: "#3D8BFF"
    color: "black"
    implicitHeight: row.implicitHeight + 16

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 8
        spacing: 8

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 46
            radius: 23
            color: "#1C1C1C"

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 6
                spacing: 6

                TextField {
                    id: field
                    objectName: "captionField"
                    Layout.fillWidth: true
                    text: bar.caption
                    placeholderText: "Adicione uma legenda…"
                    placeholderTextColor: "#A3A3A3"
                    color: "white"
                    enabled: !bar.busy
                    background: null
                    EnterKey.type: Qt.EnterKeySend
                    onTextEdited: bar.edited(text)
                    onAccepted: bar.send()
                }

                // Off: an outlined 1 on a faint background. On: a filled 1 and "Única" on blue.
                AbstractButton {
                    id: viewOnceSwitch
                    objectName: "viewOnceSwitch"
                    enabled: !bar.busy
                    Layout.preferredHeight: 34
                    Layout.preferredWidth: content.implicitWidth + 16
                    ToolTip.text: bar.viewOnce ? "Visualização única ativada" : "Ativar visualização única"
                    ToolTip.visible: hovered && visible
                    onClicked: bar.toggleViewOnce()
                    Behavior on Layout.preferredWidth { NumberAnimation { duration: 160 } }
                    background: Rectangle {
                        radius: height / 2
                        color: bar.viewOnce ? bar.accent : Qt.rgba(1, 1, 1, 0.08)
                        Behavior on color { ColorAnimation { duration: 160 } }
                    }
                    contentItem: Item {
                        RowLayout {
                            id: content
                            anchors.centerIn: parent
                            spacing: 4
                            Rectangle {
                                width: 20; height: 20; radius: 10
                                color: bar.viewOnce ? "white" : "transparent"
                                border.color: "white"
                                border.width: 1.5
                                Behavior on color { ColorAnimation { duration: 160 } }
                                Text {
                                    anchors.centerIn: parent
                                    text: "1"
                                    font.bold: true
                                    font.pixelSize: 12
                                    color: bar.viewOnce ? bar.accent : "white"
                                }
                            }
                            Text {
                                visible: bar.viewOnce
                                text: "Única"
                                color: "white"
                                font.pixelSize: 13
                                font.bold: true
                            }
                        }
                    }
                }
            }
        }

        RoundButton {
            objectName: "sendButton"
            Layout.preferredWidth: 46
            Layout.preferredHeight: 46
            radius: 23
            enabled: !bar.busy
            Material.background: bar.accent
            Material.foreground: "white"
            contentItem: Icon { name: "send"; size: 22; color: "white"; visible: !bar.busy }
            Accessible.name: "Enviar"
            ToolTip.text: "Enviar"
            ToolTip.visible: hovered && visible
            onClicked: bar.send()
            BusyIndicator {
                anchors.centerIn: parent
                width: 18; height: 18
                running: bar.busy
                visible: running
                Material.accent: "white"
            }
        }
    }
}
