import QtQuick
import Brindamel.Theme
import Brindamel.Widgets

// The centred head of a detail page: the avatar, the title, the grey subtitle and the status.
Column {
    id: header
    property Component avatar: null
    property string title
    property string subtitle
    property string statusLabel
    property color statusColor: Theme.secondaryText
    spacing: 8

    Loader { anchors.horizontalCenter: parent.horizontalCenter; sourceComponent: header.avatar }
    Text {
        objectName: "detailTitle"
        width: header.width
        horizontalAlignment: Text.AlignHCenter
        text: BidiText.isolate(header.title)
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: 22
        font.bold: true
        elide: Text.ElideRight
    }
    Text {
        objectName: "detailSubtitle"
        visible: header.subtitle.length > 0
        width: header.width
        horizontalAlignment: Text.AlignHCenter
        text: BidiText.isolate(header.subtitle)
        textFormat: Text.PlainText
        color: Theme.secondaryText
        font.pixelSize: 14
        wrapMode: Text.Wrap
    }
    StatusPill {
        visible: header.statusLabel.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        label: header.statusLabel
        dotColor: header.statusColor
    }
}
