import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme

// An icon of the icon set before a one-line text: the content of list rows and menu entries
// whose text has an icon.
RowLayout {
    id: label
    property string icon
    property string text
    property color color: Theme.text
    property font font
    property real iconSize: font.pixelSize > 0 ? font.pixelSize + 6 : 20
    spacing: 12
    Icon { name: label.icon; size: label.iconSize; color: label.color }
    Label {
        Layout.fillWidth: true
        text: label.text
        textFormat: Text.PlainText
        font: label.font
        color: label.color
        elide: Text.ElideRight
    }
}
