import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme

// A dialog's title with an icon before it, laid out as the toolkit lays out a plain title.
// Used as a Dialog's `header`.
Item {
    id: title
    property string icon
    property color iconColor: Theme.text
    property string text
    implicitHeight: row.implicitHeight + 24
    implicitWidth: row.implicitWidth + 48
    RowLayout {
        id: row
        x: 24
        y: 24
        width: parent.width - 48
        spacing: 10
        Icon { visible: title.icon.length > 0; name: title.icon; size: 24; color: title.iconColor }
        Label {
            Layout.fillWidth: true
            text: title.text
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 20
            font.weight: Font.Medium
            elide: Text.ElideRight
        }
    }
}
