import QtQuick
import Brindamel.Theme
import Brindamel.Widgets

// A selectable chip: selected, its label, border and check mark take `tint`; unselected, a grey
// label on a plain border.
Rectangle {
    id: chip
    property string label
    property bool selected: false
    property color tint: KitColors.blue
    signal tapped()

    implicitWidth: row.implicitWidth + 24
    implicitHeight: 32
    radius: 8
    color: selected ? Qt.rgba(tint.r, tint.g, tint.b, 0.12) : "transparent"
    border.width: 1
    border.color: selected ? tint : Theme.border

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Icon { visible: chip.selected; name: "check"; color: chip.tint; size: 16 }
        Text {
            objectName: "chipLabel"
            text: chip.label
            textFormat: Text.PlainText
            color: chip.selected ? chip.tint : KitColors.grey
            font.pixelSize: 13
        }
    }
    TapHandler { onTapped: chip.tapped() }
}
