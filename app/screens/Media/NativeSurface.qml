import QtQuick
import QtMultimedia
import Brindamel.Screens.Media

// The picture of a native media surface (camera preview, video) by its texture id.
Item {
    id: surface
    property int textureId: 0
    property int fillMode: VideoOutput.PreserveAspectFit
    readonly property bool hasFrame: feed.hasFrame

    // The video output is made with the first texture: a texture comes from the media service once
    // the media engine runs, and an output made before would start that engine on the UI thread.
    // It stays while textures change (a camera switched), so the picture does not blink.
    property bool engaged: false
    onTextureIdChanged: if (textureId > 0) engaged = true
    Component.onCompleted: if (textureId > 0) engaged = true

    Loader {
        id: output
        anchors.fill: parent
        active: surface.engaged
        sourceComponent: VideoOutput {
            fillMode: surface.fillMode
        }
    }
    NativeSurfaceFeed {
        id: feed
        textureId: surface.textureId
        output: output.item ? output.item.videoSink : null
    }
}
