import QtQuick
import Brindamel.Theme

// An empty list's message: the icon in the muted colour above the text, centred.
Item {
    id: empty
    property string icon
    property string text
    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 360)
        spacing: 12
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: empty.icon
            color: Theme.mutedText
            size: 48
        }
        Text {
            objectName: "emptyText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: empty.text
            textFormat: Text.PlainText
            color: Theme.mutedText
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
    }
}
