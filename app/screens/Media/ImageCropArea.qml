import QtQuick
import QtQuick.Shapes
import Brindamel.Screens.Media

// The crop editor: a rectangle over the picture, moved by dragging it and sized by its corners,
// kept inside the picture and at the chosen ratio (free when `ratio` is 0). It starts centred at
// 88 % of the largest rectangle of that ratio (a square when free). `crop()` cuts the rectangle
// out of `image`; the answer comes through `cropped` or `failed`.
Item {
    id: editor
    objectName: "imageCropArea"

    property var image                 // the encoded picture
    property url source                // where the picture is drawn from
    property real ratio: 0             // width : height, 0 = free
    property bool circular: false      // an avatar: the area is drawn as a circle
    property bool interactive: true
    readonly property bool ready: picture.status === Image.Ready && picture.paintedWidth > 0
                                  && rect.width > 0 && rect.height > 0
    readonly property color accent: "#3D8BFF"
    readonly property real minSide: 48

    signal cropped(var bytes)
    signal failed()

    // The rectangle in fractions of the picture's width and height.
    function cropArea() {
        return Qt.rect((rect.x - frame.x) / frame.width, (rect.y - frame.y) / frame.height,
                       rect.width / frame.width, rect.height / frame.height)
    }
    function crop() {
        if (!ready) { failed(); return }
        worker.crop(image, cropArea(), ratio)
    }

    ImageCropEditor {
        id: worker
        onCropped: function(png) { editor.cropped(png) }
        onFailed: editor.failed()
    }

    Rectangle { anchors.fill: parent; color: "black" }

    Image {
        id: picture
        anchors.fill: parent
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        // A large picture shown once: keeping it in the shared cache only holds memory.
        cache: false
        source: editor.source
        sourceSize: Qt.size(Math.max(1, width), Math.max(1, height))
        onStatusChanged: if (status === Image.Ready) Qt.callLater(rect.reset)
        onPaintedWidthChanged: Qt.callLater(rect.reset)
        onPaintedHeightChanged: Qt.callLater(rect.reset)
    }

    // The picture as drawn inside the editor.
    Item {
        id: frame
        x: (editor.width - picture.paintedWidth) / 2
        y: (editor.height - picture.paintedHeight) / 2
        width: picture.paintedWidth
        height: picture.paintedHeight
    }

    // Black at 65 % outside the area: a circle for an avatar, a rectangle rounded by 6 otherwise.
    Shape {
        anchors.fill: parent
        visible: editor.ready && editor.circular
        ShapePath {
            fillColor: Qt.rgba(0, 0, 0, 0.65)
            strokeColor: "transparent"
            fillRule: ShapePath.OddEvenFill
            startX: 0; startY: 0
            PathLine { x: editor.width; y: 0 }
            PathLine { x: editor.width; y: editor.height }
            PathLine { x: 0; y: editor.height }
            PathLine { x: 0; y: 0 }
            PathMove { x: rect.x; y: rect.y + rect.height / 2 }
            PathArc { x: rect.x + rect.width; y: rect.y + rect.height / 2; radiusX: rect.width / 2; radiusY: rect.height / 2 }
            PathArc { x: rect.x; y: rect.y + rect.height / 2; radiusX: rect.width / 2; radiusY: rect.height / 2 }
        }
    }
    Shape {
        anchors.fill: parent
        visible: editor.ready && !editor.circular
        ShapePath {
            id: hole
            readonly property real r: Math.min(6, rect.width / 2, rect.height / 2)
            fillColor: Qt.rgba(0, 0, 0, 0.65)
            strokeColor: "transparent"
            fillRule: ShapePath.OddEvenFill
            startX: 0; startY: 0
            PathLine { x: editor.width; y: 0 }
            PathLine { x: editor.width; y: editor.height }
            PathLine { x: 0; y: editor.height }
            PathLine { x: 0; y: 0 }
            PathMove { x: rect.x + hole.r; y: rect.y }
            PathLine { x: rect.x + rect.width - hole.r; y: rect.y }
            PathArc { x: rect.x + rect.width; y: rect.y + hole.r; radiusX: hole.r; radiusY: hole.r }
            PathLine { x: rect.x + rect.width; y: rect.y + rect.height - hole.r }
            PathArc { x: rect.x + rect.width - hole.r; y: rect.y + rect.height; radiusX: hole.r; radiusY: hole.r }
            PathLine { x: rect.x + hole.r; y: rect.y + rect.height }
            PathArc { x: rect.x; y: rect.y + rect.height - hole.r; radiusX: hole.r; radiusY: hole.r }
            PathLine { x: rect.x; y: rect.y + hole.r }
            PathArc { x: rect.x + hole.r; y: rect.y; radiusX: hole.r; radiusY: hole.r }
        }
    }

    Rectangle {
        id: rect
        objectName: "cropSquare"
        visible: editor.ready
        color: "transparent"
        border.color: "white"
        border.width: 1
        radius: editor.circular ? width / 2 : 6

        // Centred, at 88 % of the largest rectangle of the ratio inside the picture.
        function reset() {
            if (frame.width <= 0 || frame.height <= 0) return
            const r = editor.ratio > 0 ? editor.ratio : 1
            let w = frame.width
            let h = w / r
            if (h > frame.height) { h = frame.height; w = h * r }
            width = w * 0.88
            height = h * 0.88
            x = frame.x + (frame.width - width) / 2
            y = frame.y + (frame.height - height) / 2
        }
        function clampInside() {
            x = Math.max(frame.x, Math.min(x, frame.x + frame.width - width))
            y = Math.max(frame.y, Math.min(y, frame.y + frame.height - height))
        }

        DragHandler {
            target: rect
            enabled: editor.interactive
            onActiveChanged: if (!active) rect.clampInside()
            onTranslationChanged: rect.clampInside()
        }
    }

    // Each corner keeps the opposite corner where it is, and the ratio when one is chosen.
    Repeater {
        model: [{ "dx": 0, "dy": 0 }, { "dx": 1, "dy": 0 }, { "dx": 0, "dy": 1 }, { "dx": 1, "dy": 1 }]
        delegate: Rectangle {
            id: dot
            required property var modelData
            objectName: "cropCorner" + modelData.dx + modelData.dy
            visible: editor.ready
            width: 20; height: 20; radius: 10
            color: "white"
            border.color: editor.accent
            border.width: 2.5
            x: rect.x + modelData.dx * rect.width - width / 2
            y: rect.y + modelData.dy * rect.height - height / 2

            property real startX: 0
            property real startY: 0
            property real startWidth: 0
            property real startHeight: 0
            DragHandler {
                target: null
                enabled: editor.interactive
                onActiveChanged: if (active) {
                    dot.startX = rect.x; dot.startY = rect.y
                    dot.startWidth = rect.width; dot.startHeight = rect.height
                }
                onTranslationChanged: {
                    const sx = dot.modelData.dx ? 1 : -1
                    const sy = dot.modelData.dy ? 1 : -1
                    const anchorX = dot.modelData.dx ? dot.startX : dot.startX + dot.startWidth
                    const anchorY = dot.modelData.dy ? dot.startY : dot.startY + dot.startHeight
                    const roomX = dot.modelData.dx ? frame.x + frame.width - anchorX : anchorX - frame.x
                    const roomY = dot.modelData.dy ? frame.y + frame.height - anchorY : anchorY - frame.y
                    let w, h
                    if (editor.ratio > 0) {
                        const r = editor.ratio
                        const grow = (sx * translation.x + sy * translation.y * r) / 2
                        const most = Math.min(roomX, roomY * r)
                        w = Math.max(Math.min(editor.minSide, most), Math.min(dot.startWidth + grow, most))
                        h = w / r
                    } else {
                        w = Math.max(Math.min(editor.minSide, roomX), Math.min(dot.startWidth + sx * translation.x, roomX))
                        h = Math.max(Math.min(editor.minSide, roomY), Math.min(dot.startHeight + sy * translation.y, roomY))
                    }
                    rect.width = w
                    rect.height = h
                    rect.x = dot.modelData.dx ? anchorX : anchorX - w
                    rect.y = dot.modelData.dy ? anchorY : anchorY - h
                }
            }
        }
    }
}
