import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtQuick.Shapes
import Brindamel.Widgets
import Brindamel.Screens.Media

// The avatar's crop: a square, drawn as a circle, moved and sized over the picture and confirmed
// with one button. `finished` gives the finished picture as base64, or "" when the user left.
Page {
    id: screen
    objectName: "avatarCropScreen"

    property string imageBase64
    readonly property bool busy: editor.busy || finishing
    readonly property bool cropReady: picture.status === Image.Ready && picture.paintedWidth > 0
    property bool finishing: false
    property bool answered: false
    signal finished(string result)

    readonly property color accent: "#3D8BFF"
    readonly property real minSide: 48

    background: Rectangle { color: "black" }
    focus: true
    Keys.onEscapePressed: screen.close("")
    Keys.onBackPressed: screen.close("")

    function close(result) {
        if (answered) return
        answered = true
        finished(result)
        if (StackView.view) StackView.view.pop()
    }

    // The square in the picture's fractions, for the editor.
    function cropArea() {
        return Qt.rect((square.x - frame.x) / frame.width, (square.y - frame.y) / frame.height,
                       square.width / frame.width, square.width / frame.height)
    }

    function usePhoto() {
        if (busy || !cropReady) return
        finishing = true
        editor.crop(imageBase64, cropArea())
    }

    AvatarImageEditor {
        id: editor
        onCropped: function(result) {
            if (!result) {
                screen.finishing = false
                SnackBars.show("Não deu para gerar a imagem.", SnackBars.Failure, 4000)
                return
            }
            screen.close(result)
        }
        onRotated: function(result) { if (result) screen.imageBase64 = result }
    }

    header: ToolBar {
        Material.background: "black"
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "cropCancelButton"
                text: "\u2715"
                ToolTip.text: "Cancelar"
                ToolTip.visible: hovered
                onClicked: screen.close("")
            }
            Label { text: "Ajustar foto"; color: "white"; font.bold: true; font.pixelSize: 18; Layout.fillWidth: true }
            ToolButton {
                objectName: "cropRotateButton"
                text: "\u21BB"
                font.pixelSize: 20
                enabled: !screen.busy
                ToolTip.text: "Girar 90°"
                ToolTip.visible: hovered
                onClicked: editor.rotate(screen.imageBase64)
            }
        }
    }

    Item {
        id: area
        anchors.fill: parent
        anchors.margins: 12
        anchors.bottomMargin: 12 + bottomRow.height + 12

        Image {
            id: picture
            anchors.fill: parent
            fillMode: Image.PreserveAspectFit
            asynchronous: true
            // A large picture shown once: keeping it in the shared cache only holds memory.
            cache: false
            source: AvatarHelper.imageUrl(screen.imageBase64)
            sourceSize: Qt.size(Math.max(1, width), Math.max(1, height))
            onStatusChanged: if (status === Image.Ready) Qt.callLater(square.reset)
            onPaintedWidthChanged: Qt.callLater(square.reset)
            onPaintedHeightChanged: Qt.callLater(square.reset)
        }

        // The picture as drawn inside the area.
        Item {
            id: frame
            x: (area.width - picture.paintedWidth) / 2
            y: (area.height - picture.paintedHeight) / 2
            width: picture.paintedWidth
            height: picture.paintedHeight
        }

        Shape {
            anchors.fill: parent
            visible: screen.cropReady
            ShapePath {
                fillColor: Qt.rgba(0, 0, 0, 0.65)
                strokeColor: "transparent"
                fillRule: ShapePath.OddEvenFill
                startX: 0; startY: 0
                PathLine { x: area.width; y: 0 }
                PathLine { x: area.width; y: area.height }
                PathLine { x: 0; y: area.height }
                PathLine { x: 0; y: 0 }
                PathMove { x: square.x; y: square.y + square.height / 2 }
                PathArc { x: square.x + square.width; y: square.y + square.height / 2; radiusX: square.width / 2; radiusY: square.height / 2 }
                PathArc { x: square.x; y: square.y + square.height / 2; radiusX: square.width / 2; radiusY: square.height / 2 }
            }
        }

        Rectangle {
            id: square
            objectName: "cropSquare"
            visible: screen.cropReady
            color: "transparent"
            border.color: "white"
            border.width: 1
            height: width

            // Centred, at 88 % of the largest square inside the picture.
            function reset() {
                const side = Math.min(frame.width, frame.height) * 0.88
                width = side
                x = frame.x + (frame.width - side) / 2
                y = frame.y + (frame.height - side) / 2
            }
            function clampInside() {
                x = Math.max(frame.x, Math.min(x, frame.x + frame.width - width))
                y = Math.max(frame.y, Math.min(y, frame.y + frame.height - height))
            }

            DragHandler {
                target: square
                enabled: !screen.busy
                onActiveChanged: if (!active) square.clampInside()
                onTranslationChanged: square.clampInside()
            }
        }

        // Each corner keeps the opposite corner where it is and the crop square.
        Repeater {
            model: [{ "dx": 0, "dy": 0 }, { "dx": 1, "dy": 0 }, { "dx": 0, "dy": 1 }, { "dx": 1, "dy": 1 }]
            delegate: Rectangle {
                id: dot
                required property var modelData
                objectName: "cropCorner" + modelData.dx + modelData.dy
                visible: screen.cropReady
                width: 20; height: 20; radius: 10
                color: "white"
                border.color: screen.accent
                border.width: 2.5
                x: square.x + modelData.dx * square.width - width / 2
                y: square.y + modelData.dy * square.height - height / 2

                property real startX: 0
                property real startY: 0
                property real startSide: 0
                DragHandler {
                    target: null
                    enabled: !screen.busy
                    onActiveChanged: if (active) { dot.startX = square.x; dot.startY = square.y; dot.startSide = square.width }
                    onTranslationChanged: {
                        const sx = dot.modelData.dx ? 1 : -1
                        const sy = dot.modelData.dy ? 1 : -1
                        const grow = (sx * translation.x + sy * translation.y) / 2
                        const anchorX = dot.modelData.dx ? dot.startX : dot.startX + dot.startSide
                        const anchorY = dot.modelData.dy ? dot.startY : dot.startY + dot.startSide
                        const roomX = dot.modelData.dx ? frame.x + frame.width - anchorX : anchorX - frame.x
                        const roomY = dot.modelData.dy ? frame.y + frame.height - anchorY : anchorY - frame.y
                        const side = Math.max(Math.min(screen.minSide, roomX, roomY),
                                              Math.min(dot.startSide + grow, roomX, roomY))
                        square.width = side
                        square.x = dot.modelData.dx ? anchorX : anchorX - side
                        square.y = dot.modelData.dy ? anchorY : anchorY - side
                    }
                }
            }
        }
    }

    RowLayout {
        id: bottomRow
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 12
        Item { Layout.fillWidth: true }
        Button {
            objectName: "cropUseButton"
            text: screen.finishing ? "" : "\u2713  Usar foto"
            font.capitalization: Font.MixedCase
            enabled: !screen.busy && screen.cropReady
            Material.background: screen.accent
            Material.foreground: "white"
            onClicked: screen.usePhoto()
            BusyIndicator {
                anchors.centerIn: parent
                width: 16; height: 16
                running: screen.finishing
                visible: running
            }
        }
    }
}
