import QtQuick
import Brindamel.Screens.Home
import QtQuick.Layouts
import Brindamel.Theme

// A selectable chip: label, border and check in its tint while selected, a grey label otherwise.
Rectangle {
    id: chip
    property string label
    property bool selected: false
    property color tint: Theme.accent
    signal clicked()
    implicitHeight: 32
    implicitWidth: content.implicitWidth + 24
    radius: 8
    color: selected ? Qt.rgba(tint.r, tint.g, tint.b, 0.14) : "transparent"
    border.color: selected ? tint : Theme.border
    RowLayout {
        id: content
        anchors.centerIn: parent
        spacing: 6
        Text { visible: chip.selected; text: "\u2713"; color: chip.tint; font.pixelSize: 13 }
        Text { text: chip.label; color: chip.selected ? chip.tint : Theme.secondaryText; font.pixelSize: 13 }
    }
    TapHandler { onTapped: chip.clicked() }
}
