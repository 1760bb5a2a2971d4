import QtQuick
import Brindamel.Screens.Settings
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Widgets

// A titled list of choices with a radio mark on the current one; a tap chooses and closes.
Dialog {
    id: dialog
    property var labels: []
    property int current: -1
    property color markColor: "#3D8BFF"
    property string note: ""
    // An icon of the icon set before the title, in `titleIconColor`; none when empty.
    property string titleIcon: ""
    property color titleIconColor: "#A3A3A3"
    signal chosen(int index)

    anchors.centerIn: Overlay.overlay
    width: 360
    modal: true
    // Dark over the dark pages, as every dialog of the program.
    Overlay.modal: Rectangle { color: "#99000000" }
    Material.background: "#1C1C1C"
    header: DialogTitle {
        icon: dialog.titleIcon
        iconColor: dialog.titleIconColor
        text: dialog.title
        visible: dialog.title.length > 0
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Text {
            visible: dialog.note.length > 0
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: "#A3A3A3"
            text: dialog.note
        }
        Repeater {
            model: dialog.labels
            ItemDelegate {
                Layout.fillWidth: true
                contentItem: RowLayout {
                    spacing: 12
                    Rectangle {
                        width: 20; height: 20; radius: 10
                        color: "transparent"
                        border.width: 2
                        border.color: index === dialog.current ? dialog.markColor : "#A3A3A3"
                        Rectangle {
                            anchors.centerIn: parent
                            width: 10; height: 10; radius: 5
                            visible: index === dialog.current
                            color: dialog.markColor
                        }
                    }
                    Text { text: modelData; color: "#F5F5F5"; font.pixelSize: 15; textFormat: Text.PlainText }
                }
                onClicked: {
                    dialog.chosen(index)
                    dialog.close()
                }
            }
        }
    }
}
