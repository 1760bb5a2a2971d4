import QtQuick
import Brindamel.Screens.Media

// A picture fitted inside the page and centred, zoomed by pinching, the wheel or a double tap up
// to 5× and panned with a drag while zoomed. Past 1.5× a sharper copy decoded at the zoomed size
// is laid over the fitted one once it is ready, so zooming never shows an empty page.
Item {
    id: zoomArea
    objectName: "mediaZoomImage"
    property url source                 // a "contain" address of the media image provider
    property size pictureSize
    readonly property real maxZoom: 5
    readonly property alias zoom: canvas.scale
    readonly property bool zoomed: canvas.scale > 1.01
    clip: true

    function resetZoom() { canvas.scale = 1; canvas.x = 0; canvas.y = 0 }
    function zoomTo(value) {
        canvas.scale = Math.max(1, Math.min(maxZoom, value))
        if (canvas.scale <= 1.001) { canvas.x = 0; canvas.y = 0 }
    }

    readonly property real fitScale: Math.min(width / Math.max(1, pictureSize.width),
                                              height / Math.max(1, pictureSize.height), 1)
    readonly property real fittedWidth: Math.max(1, pictureSize.width * fitScale)
    readonly property real fittedHeight: Math.max(1, pictureSize.height * fitScale)

    Item {
        id: canvas
        width: zoomArea.width
        height: zoomArea.height
        onScaleChanged: {
            if (scale > zoomArea.maxZoom) scale = zoomArea.maxZoom
            else if (scale < 1) scale = 1
            if (scale <= 1.001) { x = 0; y = 0 }
        }

        Image {
            id: fitted
            objectName: "fittedPicture"
            anchors.centerIn: parent
            width: zoomArea.fittedWidth
            height: zoomArea.fittedHeight
            asynchronous: true
            fillMode: Image.PreserveAspectFit
            sourceSize: Qt.size(Math.ceil(width * Screen.devicePixelRatio), Math.ceil(height * Screen.devicePixelRatio))
            source: zoomArea.source
        }
        Image {
            id: sharp
            anchors.centerIn: parent
            width: zoomArea.fittedWidth
            height: zoomArea.fittedHeight
            // Steps of the zoom, so that a pinch does not decode on every frame.
            readonly property int step: Math.min(zoomArea.maxZoom, Math.ceil(canvas.scale))
            property bool active: zoomArea.zoomed && canvas.scale > 1.5
            visible: active && status === Image.Ready
            asynchronous: true
            fillMode: Image.PreserveAspectFit
            sourceSize: active ? Qt.size(Math.min(4096, Math.ceil(width * step * Screen.devicePixelRatio)),
                                         Math.min(4096, Math.ceil(height * step * Screen.devicePixelRatio)))
                               : Qt.size(1, 1)
            source: active ? zoomArea.source : ""
        }
    }

    PinchHandler {
        target: canvas
        minimumScale: 1
        maximumScale: zoomArea.maxZoom
        minimumRotation: 0
        maximumRotation: 0
    }
    WheelHandler {
        objectName: "zoomWheel"
        target: canvas
        property: "scale"
        targetScaleMultiplier: 1.2
        targetTransformAroundCursor: true
    }
    DragHandler {
        target: canvas
        enabled: zoomArea.zoomed
    }
    TapHandler {
        onDoubleTapped: zoomArea.zoomTo(zoomArea.zoomed ? 1 : 2.5)
    }
}
