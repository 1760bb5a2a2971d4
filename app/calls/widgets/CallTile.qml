import QtQuick
import Brindamel.Theme
import Brindamel.Calls.Widgets

// One person of the call: their video or their avatar, with a label that tells their name and
// microphone.
Rectangle {
    id: tile
    property string name
    // Whose initial and colour the avatar shows: the name, unless the label is not a name.
    property string avatarName: name
    property QtObject renderer: null
    property bool hasVideo: false
    property bool mirrored: false
    property bool liveMic: true
    property bool radio: false
    property bool speaking: false
    property bool connecting: false
    property bool fill: false
    property bool cover: !fill
    property bool hasQualityAction: false
    signal qualityRequested()

    color: Theme.surface
    radius: fill ? 0 : 12
    clip: true
    border.width: fill ? 0 : (speaking ? 2 : 1)
    border.color: speaking ? "#3D8BFF" : "#2E2E2E"
    Behavior on border.color { ColorAnimation { duration: 150 } }

    AvatarFill {
        anchors.fill: parent
        anchors.margins: tile.border.width
        radius: tile.radius
        visible: !tile.hasVideo
        name: tile.name
        avatarName: tile.avatarName
        subtitle: tile.connecting ? "Conectando…" : ""
        compact: !tile.fill
        ring: tile.speaking
    }

    // The picture is made only while the tile has one: a voice call's tiles need no video
    // item, and each costs a texture and its scene-graph node.
    Loader {
        id: video
        anchors.fill: parent
        active: tile.hasVideo
        sourceComponent: CallVideo {
            objectName: "tileVideo"
            fillMode: tile.cover ? CallVideo.PreserveAspectCrop : CallVideo.PreserveAspectFit
            mirrored: tile.mirrored
        }
        // Not the item's own completion: the loader hands out its item only after that, and a
        // tile made while the camera is already on would never get its frames.
        onLoaded: tile.bindRenderer()
    }
    function bindRenderer() {
        if (renderer && video.item) CallSession.bindSurface(renderer, video.item)
    }
    onRendererChanged: bindRenderer()

    // A picture that stopped moving looks like a running call: over a video the link that went
    // down says so too.
    CallLabel {
        objectName: "tileReconnecting"
        visible: tile.hasVideo && tile.connecting
        anchors.centerIn: parent
        text: "Conectando…"
    }

    MouseArea {
        anchors.fill: parent
        enabled: tile.hasQualityAction
        onPressAndHold: tile.qualityRequested()
    }

    CallLabel {
        visible: !(tile.fill && !tile.hasVideo)
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.leftMargin: 6
        anchors.bottomMargin: 6
        text: tile.name
        leadingIcon: tile.radio ? (tile.liveMic ? "speaker" : "antenna") : (tile.liveMic ? "" : "micOff")
        trailingIcon: tile.hasQualityAction ? "quality" : ""
        onTapped: if (tile.hasQualityAction) tile.qualityRequested()
    }
}
