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
        Text {
            objectName: "iconTextLabel"
            text: button.text
            textFormat: Text.PlainText
            // The button's whole font, its case included, as the style's own buttons draw their
            // text: a plain Text takes it as it is, where a Label would resolve the case anew.
            font: button.font
            color: button.tint
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            Layout.fillWidth: implicitWidth > button.availableWidth - 30
        }
        Item { Layout.fillWidth: true }
    }
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    FocusRing {}
}
