import QtQuick
import Brindamel.Theme
import Brindamel.Screens.Media

// One photo or video tile. Its media loads the first time it is shown; the load belongs to the
// view-model, so the tile can be rebuilt or scrolled away without loading again.
Rectangle {
    id: tile
    objectName: "mediaThumb"
    property MediaThumbLoad load: null
    signal tapped(string messageId)

    readonly property bool hasBytes: load !== null && load.state === MediaThumbLoad.Loaded
    readonly property bool isVideo: load !== null && load.isVideo
    // What the centred grey icon shows, when there is no picture: "photo" or "video" while
    // waiting, "videoOff" or "brokenImage" once there is nothing to show.
    readonly property string iconKind: {
        if (load === null) return "photo"
        if (load.state === MediaThumbLoad.Waiting) return isVideo ? "video" : "photo"
        if (load.state === MediaThumbLoad.Missing) return isVideo ? "videoOff" : "brokenImage"
        if (isVideo) return ""
        return load.hasPicture ? "" : "brokenImage"
    }

    radius: 8
    color: Theme.raisedSurface
    clip: true

    Component.onCompleted: if (load) load.show()
    onLoadChanged: if (load) load.show()

    SharedThumbPicture {
        objectName: "thumbPicture"
        anchors.fill: parent
        radius: tile.radius
        visible: tile.load !== null && tile.load.hasPicture
        load: tile.load
    }

    Item {
        objectName: "thumbIcon"
        anchors.centerIn: parent
        width: 24
        height: 24
        visible: tile.iconKind.length > 0
        opacity: 0.6
        Icon {
            anchors.centerIn: parent
            name: tile.iconKind === "video" ? "videocam" : tile.iconKind === "videoOff" ? "videocam_off" : "image"
            color: Theme.secondaryText
            size: 24
        }
        // The crossed-out forms: a grey stroke over the glyph.
        Rectangle {
            visible: tile.iconKind === "videoOff" || tile.iconKind === "brokenImage"
            anchors.centerIn: parent
            width: 28
            height: 2
            radius: 1
            rotation: -45
            color: Theme.secondaryText
        }
    }

    // A video with its bytes: a play mark over its still, or over the dark ground.
    Rectangle {
        objectName: "playMark"
        visible: tile.hasBytes && tile.isVideo
        anchors.centerIn: parent
        width: 32
        height: 32
        radius: 16
        color: Qt.rgba(0, 0, 0, 0.6)
        Icon {
            anchors.centerIn: parent
            name: "play_arrow"
            color: "white"
            size: 26
        }
    }

    MouseArea {
        anchors.fill: parent
        enabled: tile.hasBytes
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: tile.tapped(tile.load.messageId)
    }
}
