import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets

// Holds the account's views; while the vault waits for the PIN they stay hidden behind it.
Page {
    id: lock
    default property alias content: area.data
    background: Rectangle { color: Theme.windowBackground }

    Item {
        id: area
        anchors.fill: parent
        visible: !ActiveSession.vaultLocked
    }
    Item {
        objectName: "unlockPage"
        anchors.fill: parent
        visible: ActiveSession.vaultLocked
    }
}
