import QtQuick
import Brindamel.Screens.Home
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// One choice of a sheet: a round icon, a title and a subtitle.
Item {
    id: choice
    property string glyph
    property color circle: Theme.accent
    property string title
    property string subtitle
    signal chosen()
    width: parent ? parent.width : 300
    implicitHeight: 64
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 14
        Rectangle {
            width: 44; height: 44; radius: 22; color: choice.circle
            Icon { anchors.centerIn: parent; name: choice.glyph; color: "white"; size: 22 }
        }
        Column {
            Layout.fillWidth: true
            Text { text: choice.title; color: Theme.text; font.pixelSize: 15; font.bold: true }
            Text { text: choice.subtitle; color: Theme.secondaryText; font.pixelSize: 12 }
        }
    }
    TapHandler { onTapped: choice.chosen() }
    // Reached by Tab; Enter or Space chooses it.
    activeFocusOnTab: true
    Keys.onReturnPressed: choice.chosen()
    Keys.onEnterPressed: choice.chosen()
    Keys.onSpacePressed: choice.chosen()
    FocusRing { anchors.margins: 2 }
}
