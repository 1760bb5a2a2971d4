import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// "Encaminhar para": saved messages, then the groups and the contacts under their headings. A
// tap on a row closes the sheet with that target; closing it otherwise keeps the selection.
BottomSheet {
    id: sheet
    objectName: "forwardSheet"
    required property var forwarding    // ChatForwarding
    surfaceColor: "#1C1C1C"
    background: Rectangle {
        color: sheet.surfaceColor
        radius: 18
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 18; color: parent.color }
    }

    ColumnLayout {
        width: sheet.width
        spacing: 0
        Label {
            Layout.leftMargin: 20
            Layout.bottomMargin: 8
            text: "Encaminhar para"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Repeater {
            model: sheet.forwarding.targets
            delegate: ColumnLayout {
                id: row
                required property var modelData
                Layout.fillWidth: true
                spacing: 0
                Label {
                    visible: row.modelData.heading.length > 0
                    Layout.leftMargin: 20
                    Layout.topMargin: 10
                    Layout.bottomMargin: 4
                    text: row.modelData.heading
                    font.pixelSize: 11
                    font.letterSpacing: 0.6
                    color: Theme.secondaryText
                }
                ItemDelegate {
                    objectName: "forwardTarget_" + row.modelData.id
                    Layout.fillWidth: true
                    implicitHeight: 56
                    contentItem: RowLayout {
                        spacing: 12
                        Avatar {
                            name: row.modelData.name
                            radius: 18
                            base64Image: row.modelData.avatar
                            isGroup: row.modelData.isGroup
                            visible: !row.modelData.saved
                        }
                        Rectangle {
                            visible: row.modelData.saved
                            width: 36; height: 36; radius: 18
                            color: Theme.accent
                            Icon { anchors.centerIn: parent; name: "bookmark"; size: 20; color: "white" }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: BidiText.isolate(row.modelData.name)
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: Theme.text
                        }
                    }
                    onClicked: {
                        sheet.close()
                        sheet.forwarding.forwardTo(row.modelData.id)
                    }
                }
            }
        }
    }
}
