import QtQuick
import Brindamel.Theme

// Lays the active-call bar above its content; without a call the content has the whole area.
Item {
    id: host
    default property alias content: area.data

    Item {
        id: area
        anchors.fill: parent
    }
}
