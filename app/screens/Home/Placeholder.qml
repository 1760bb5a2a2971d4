import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme

// The stage's banner while nothing is chosen: badge, pill, title, line and buttons.
Item {
    id: placeholder
    property string glyph
    property string pill
    property color pillColor: "#34D399"
    property string title
    property string line
    default property alias buttons: buttonRow.data

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 520)
        spacing: 14
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            width: 100
            height: 100
            radius: 50
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(0.239, 0.545, 1, 0.35) }
                GradientStop { position: 1; color: Qt.rgba(0.239, 0.545, 1, 0.08) }
            }
            Icon { anchors.centerIn: parent; name: placeholder.glyph; color: Theme.accent; size: 48 }
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: pillRow.implicitWidth + 20
            implicitHeight: 26
            radius: 13
            color: "#242424"
            RowLayout {
                id: pillRow
                anchors.centerIn: parent
                spacing: 6
                LockGlyph { size: 11; color: placeholder.pillColor }
                Text { text: placeholder.pill; color: Theme.secondaryText; font.pixelSize: 12 }
            }
        }
        Text {
            objectName: "placeholderTitle"
            Layout.alignment: Qt.AlignHCenter
            text: placeholder.title
            color: Theme.text
            font.pixelSize: 22
            font.bold: true
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: placeholder.line
            color: Theme.secondaryText
            font.pixelSize: 14
        }
        Flow {
            id: buttonRow
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: parent.width
            spacing: 10
        }
    }
}
