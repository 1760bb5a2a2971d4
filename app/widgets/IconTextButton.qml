import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// A button with an icon of the icon set before its text, coloured as the button's own text.
Button {
    id: button
    property string iconName
    readonly property color tint: !enabled ? Material.hintTextColor
        : flat && highlighted ? Material.accentColor
        : highlighted ? Material.primaryHighlightedTextColor : Material.foreground

    contentItem: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        Icon { name: button.iconName; size: button.font.pixelSize + 4; color: button.tint }
        Label {
            text: button.text
            // The button's own size, weight and case, part by part.
            font.pixelSize: button.font.pixelSize
            font.weight: button.font.weight
            font.letterSpacing: button.font.letterSpacing
            color: button.tint
            elide: Text.ElideRight
            Layout.fillWidth: implicitWidth > button.availableWidth - 30
        }
        Item { Layout.fillWidth: true }
    }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    FocusRing {}
}
