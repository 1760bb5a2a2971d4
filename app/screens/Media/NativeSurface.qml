import QtQuick
import QtMultimedia
import Brindamel.Screens.Media

// The picture of a native media surface (camera preview, video) by its texture id.
Item {
    id: surface
    property int textureId: 0
    property int fillMode: VideoOutput.PreserveAspectFit
    readonly property bool hasFrame: feed.hasFrame

    VideoOutput {
        id: output
        anchors.fill: parent
        fillMode: surface.fillMode
    }
    NativeSurfaceFeed {
        id: feed
        textureId: surface.textureId
        output: output.videoSink
    }
}
