import QtQuick
import Brindamel.Screens.Home
import QtQuick.Layouts
import Brindamel.Theme

// The app bar's status: amber while no relay answers, else green "Conectado".
RowLayout {
    id: line
    property var home
    readonly property bool offline: home.source ? home.source.relayOffline : false
    spacing: 6
    Rectangle {
        width: 8
        height: 8
        radius: 4
        color: line.offline ? "#F5B83D" : "#34D399"
    }
    Text {
        objectName: "relayStatusText"
        Layout.fillWidth: true
        text: line.offline ? "Sem conexão com o relay • só rede local" : "Conectado"
        color: line.offline ? "#F5B83D" : Theme.secondaryText
        font.pixelSize: 11
        elide: Text.ElideRight
    }
}
