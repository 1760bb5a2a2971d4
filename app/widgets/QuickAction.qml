import QtQuick
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// One of a row of equal-width buttons: the icon above a one-line label. Without a `tapped`
// handler (`enabled` false) it is muted; `highlighted` tints it with the accent.
Rectangle {
    id: action
    property string icon
    property string label
    property bool highlighted: false
    signal tapped()

    Layout.fillWidth: true
    Layout.preferredWidth: 1
    implicitHeight: 68
    radius: 12
    color: highlighted ? Qt.rgba(KitColors.blue.r, KitColors.blue.g, KitColors.blue.b, 0.14) : Theme.raisedSurface
    border.width: highlighted ? 1 : 0
    border.color: KitColors.blue
    readonly property color tint: !enabled ? Theme.mutedText : highlighted ? KitColors.blue : Theme.text

    Column {
        anchors.centerIn: parent
        width: parent.width - 8
        spacing: 6
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: action.icon
            color: action.tint
            size: 22
        }
        Text {
            objectName: "quickActionLabel"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: action.label
            textFormat: Text.PlainText
            color: action.tint
            font.pixelSize: 12
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
    TapHandler { enabled: action.enabled; onTapped: action.tapped() }
}
