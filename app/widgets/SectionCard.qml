import QtQuick
import QtQuick.Layouts
import Brindamel.Theme

// A card on the page; with a title, a header row holding it upper-cased and muted, with the
// optional `action` (a text button) at its right end; then the content at the card's width.
Rectangle {
    id: card
    property string title
    property Component action: null
    default property alias content: body.data

    implicitHeight: column.implicitHeight
    radius: 14
    color: Theme.surface

    Column {
        id: column
        width: parent.width
        RowLayout {
            visible: card.title.length > 0
            width: parent.width
            height: visible ? 40 : 0
            Text {
                objectName: "sectionTitle"
                Layout.leftMargin: 16
                Layout.fillWidth: true
                text: card.title.toUpperCase()
                textFormat: Text.PlainText
                color: Theme.mutedText
                font.pointSize: 11.5 * 0.75  // 11.5 px
                font.weight: Font.DemiBold
                font.letterSpacing: 1.1
                elide: Text.ElideRight
            }
            Loader {
                Layout.rightMargin: 8
                sourceComponent: card.action
            }
        }
        Item {
            id: body
            width: parent.width
            height: childrenRect.height
        }
    }
}
