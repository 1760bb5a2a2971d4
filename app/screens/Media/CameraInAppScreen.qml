import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import QtMultimedia
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Media

// The chat's full-screen camera: the live preview under a top bar and a bottom panel (zoom,
// modes, gallery, shutter, switch). What it captures or picks goes through the compose screens;
// `finished` gives the CameraCapturedMedia, or null when the user closed the camera.
Page {
    id: screen
    objectName: "cameraInAppScreen"

    property string initialCaption
    property CameraViewModel camera: CameraViewModel {}
    signal finished(var media)

    readonly property color amber: "#F5B83D"
    readonly property color red: "#FF5A5F"

    background: Rectangle { color: "black" }
    focus: true
    Keys.onEscapePressed: camera.close()
    Keys.onBackPressed: camera.close()

    Component.onCompleted: {
        camera.initialCaption = screen.initialCaption
        camera.openCamera()
    }
    // Leaving by any other way (the navigator popped or went away) closes the camera too.
    property bool leaving: false
    Component.onDestruction: { leaving = true; camera.close() }

    Connections {
        target: screen.camera
        function onFinished(media) {
            screen.finished(media)
            const view = screen.StackView.view
            if (screen.leaving || !view || screen.StackView.index < 0) return
            const below = screen.StackView.index > 0 ? view.get(screen.StackView.index - 1) : null
            if (below) view.pop(below); else view.pop()
        }
        function onComposeImageRequested(request, bytes, caption) {
            screen.compose(request, function(composer, done) {
                composer.composeChatImage(screen, bytes, caption, done)
            })
        }
        function onComposeVideoRequested(request, caption, name, bytes) {
            screen.compose(request, function(composer, done) {
                composer.composeChatVideo(screen, caption, name, bytes, done)
            })
        }
        function onFailureNotice(text, durationMs) {
            SnackBars.show(text, SnackBars.Failure, durationMs)
        }
    }

    // Runs a compose screen and hands its answer (a result, or null when cancelled) back.
    function compose(request, run) {
        const composer = typeof ChatMediaComposer !== "undefined" ? ChatMediaComposer : null
        if (!composer) {
            camera.composeFailed(request, "tela de edição indisponível.")
            return
        }
        try {
            run(composer, function(result) { camera.composeFinished(request, result ? result : null) })
        } catch (error) {
            camera.composeFailed(request, error && error.message ? error.message : String(error))
        }
    }

    // 1. The preview area.
    Item {
        id: previewArea
        objectName: "cameraPreviewArea"
        anchors.fill: parent
        clip: true

        Item {
            id: box
            objectName: "cameraPreviewBox"
            anchors.centerIn: parent
            width: camera.boxWidth
            height: camera.boxHeight
            visible: camera.isReady && camera.hasTexture
            // Reading the box's size ties the scale to the camera's changes too.
            readonly property real cover: width > 0 && height > 0
                                          ? camera.coverScale(previewArea.width, previewArea.height) : 1
            transform: [
                Scale {
                    origin.x: box.width / 2
                    origin.y: box.height / 2
                    xScale: (camera.isFront ? -1 : 1) * box.cover
                    yScale: box.cover
                }
            ]
            NativeSurface {
                objectName: "cameraPreview"
                anchors.centerIn: parent
                width: camera.surfaceWidth
                height: camera.surfaceHeight
                rotation: camera.sensorRotation
                fillMode: VideoOutput.Stretch
                textureId: camera.textureId
            }
        }

        PinchHandler {
            // The pinch is read, not applied: the zoom goes to the camera. A pinch always has
            // at least two points (minimumPointCount), so one-finger drags never reach it.
            enabled: camera.isReady && camera.hasTexture
            target: null
            onActiveChanged: if (active) camera.beginPinch()
            onUpdated: if (active) camera.updatePinch(activeScale, 2)
        }
        TapHandler {
            enabled: camera.isReady && camera.hasTexture
            onTapped: function(eventPoint) {
                camera.tapToFocus(eventPoint.position.x, eventPoint.position.y, previewArea.width, previewArea.height)
            }
        }

        BusyIndicator {
            objectName: "cameraStarting"
            anchors.centerIn: parent
            visible: !(camera.isReady && camera.hasTexture) && !camera.hasError
            running: visible
            Material.accent: Theme.accent
        }

        ColumnLayout {
            objectName: "cameraErrorPanel"
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 420)
            visible: !(camera.isReady && camera.hasTexture) && camera.hasError
            spacing: 14

            // A camera with a stroke across it.
            Item {
                Layout.alignment: Qt.AlignHCenter
                implicitWidth: 64
                implicitHeight: 52
                Rectangle {
                    x: 6; y: 14; width: 52; height: 34; radius: 6
                    color: "transparent"; border.color: Theme.secondaryText; border.width: 3
                }
                Rectangle {
                    x: 22; y: 7; width: 20; height: 9; radius: 3
                    color: Theme.secondaryText
                }
                Rectangle {
                    x: 22; y: 21; width: 20; height: 20; radius: 10
                    color: "transparent"; border.color: Theme.secondaryText; border.width: 3
                }
                Rectangle {
                    anchors.centerIn: parent
                    width: 76; height: 4; radius: 2
                    rotation: 38
                    color: Theme.secondaryText
                    border.color: "black"; border.width: 1
                }
            }
            Label {
                objectName: "cameraErrorText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: camera.error
                color: Theme.text
                font.pixelSize: 15
            }
            Button {
                objectName: "cameraRetryButton"
                Layout.alignment: Qt.AlignHCenter
                text: "Tentar novamente"
                font.capitalization: Font.MixedCase
                enabled: !camera.isBusy
                Material.background: Theme.accent
                Material.foreground: "white"
                onClicked: camera.startCamera()
            }
            Button {
                objectName: "cameraErrorGalleryButton"
                Layout.alignment: Qt.AlignHCenter
                flat: true
                text: "Escolher da galeria"
                font.capitalization: Font.MixedCase
                Material.foreground: Theme.accent
                onClicked: camera.pickFromGallery()
            }
        }
    }

    // 2. The focus marker.
    Rectangle {
        id: focusMarker
        objectName: "cameraFocusMarker"
        visible: camera.hasFocusPoint
        width: 64
        height: 64
        x: camera.focusPoint.x - width / 2
        y: camera.focusPoint.y - height / 2
        radius: 8
        color: "transparent"
        border.color: screen.amber
        border.width: 1.8
        Connections {
            target: screen.camera
            function onFocusMarkerShown() { shrink.restart() }
        }
        NumberAnimation on scale { id: shrink; from: 1.35; to: 1; duration: 250; running: false }
    }

    // 3. The capture flash.
    Rectangle {
        objectName: "cameraFlash"
        anchors.fill: parent
        visible: camera.flashing
        color: "white"
        opacity: 0.85
    }

    // 4. The top bar.
    RowLayout {
        id: topBar
        objectName: "cameraTopBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 8

        RoundButton {
            objectName: "cameraCloseButton"
            contentItem: Icon { name: "close"; size: 24; color: "white" }
            Accessible.name: "Fechar"
            flat: true
            Material.foreground: "white"
            ToolTip.text: "Fechar"
            ToolTip.visible: hovered && visible
            onClicked: camera.close()
        }
        Item { Layout.fillWidth: true }
        Rectangle {
            objectName: "cameraRecordingPill"
            visible: camera.isRecording
            radius: height / 2
            color: screen.red
            implicitWidth: pillRow.implicitWidth + 24
            implicitHeight: 32
            RowLayout {
                id: pillRow
                anchors.centerIn: parent
                spacing: 8
                Rectangle { width: 10; height: 10; radius: 5; color: "white" }
                Label {
                    objectName: "cameraRecordingTime"
                    text: camera.recordTimerText
                    color: "white"
                    font.bold: true
                }
            }
        }
        Label {
            objectName: "cameraZoomBadge"
            visible: camera.showZoomBadge
            text: camera.zoomBadgeText
            color: screen.amber
            font.bold: true
            font.pixelSize: 16
        }
        Item { Layout.fillWidth: true }
        RoundButton {
            objectName: "cameraTorchButton"
            visible: camera.showTorchButton
            contentItem: Icon { name: camera.torchOn ? "flash_on" : "flash_off"; size: 24; color: camera.torchOn ? screen.amber : Theme.secondaryText }
            Accessible.name: "Lanterna"
            flat: true
            Material.foreground: camera.torchOn ? screen.amber : Theme.secondaryText
            ToolTip.text: camera.torchOn ? "Desligar lanterna" : "Ligar lanterna"
            ToolTip.visible: hovered && visible
            onClicked: camera.toggleTorch()
        }
        RoundButton {
            objectName: "cameraSwitchTopButton"
            contentItem: Icon { name: "cameraswitch"; size: 24; color: "white" }
            Accessible.name: "Trocar câmera"
            flat: true
            enabled: !camera.isRecording
            Material.foreground: "white"
            ToolTip.text: "Alternar câmera"
            ToolTip.visible: hovered && visible
            onClicked: camera.switchFacing()
        }
    }

    // 5. The bottom panel.
    ColumnLayout {
        id: bottomPanel
        objectName: "cameraBottomPanel"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        spacing: 14

        Row {
            objectName: "cameraZoomSelector"
            Layout.alignment: Qt.AlignHCenter
            visible: camera.showZoomSelector
            spacing: 8
            Repeater {
                model: camera.zoomOptions
                delegate: Rectangle {
                    required property var modelData
                    objectName: "cameraZoomOption"
                    width: 40
                    height: 40
                    radius: 20
                    color: modelData.selected ? screen.amber : Qt.rgba(0, 0, 0, 0.45)
                    Label {
                        anchors.centerIn: parent
                        text: modelData.label
                        color: modelData.selected ? "black" : "white"
                        font.pixelSize: 12
                        font.bold: true
                    }
                    TapHandler { onTapped: camera.setZoom(modelData.value) }
                }
            }
        }

        Row {
            objectName: "cameraModeTabs"
            Layout.alignment: Qt.AlignHCenter
            visible: !camera.isRecording
            spacing: 8
            Repeater {
                model: [{ label: "VÍDEO", mode: "video" }, { label: "FOTO", mode: "photo" }]
                delegate: Rectangle {
                    required property var modelData
                    readonly property bool selected: camera.mode === modelData.mode
                    objectName: "cameraModeTab"
                    width: tabLabel.implicitWidth + 28
                    height: 32
                    radius: 16
                    color: selected ? Qt.rgba(1, 1, 1, 0.18) : "transparent"
                    Label {
                        id: tabLabel
                        anchors.centerIn: parent
                        text: modelData.label
                        color: parent.selected ? screen.amber : "white"
                        font.bold: parent.selected
                        font.pixelSize: 13
                    }
                    TapHandler { onTapped: camera.changeMode(modelData.mode) }
                }
            }
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 56

            RoundButton {
                objectName: "cameraGalleryButton"
                implicitWidth: 52
                implicitHeight: 52
                contentItem: Icon { name: "photo_library"; size: 24; color: "white" }
                Accessible.name: "Galeria"
                enabled: !camera.isRecording
                Material.background: Qt.rgba(1, 1, 1, 0.15)
                Material.foreground: "white"
                ToolTip.text: "Galeria"
                ToolTip.visible: hovered && visible
                onClicked: camera.pickFromGallery()
            }

            Item {
                objectName: "cameraShutter"
                implicitWidth: 76
                implicitHeight: 76
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: "transparent"
                    border.width: 4
                    border.color: camera.isRecording ? screen.red : "white"
                    Behavior on border.color { ColorAnimation { duration: 180 } }
                }
                Rectangle {
                    readonly property real side: camera.isRecording ? 30 : 60
                    anchors.centerIn: parent
                    width: side
                    height: side
                    radius: camera.isRecording ? 12 : side / 2
                    color: camera.isRecording ? screen.red
                                              : camera.mode === "video" ? "#FF9A9D" : "white"
                    Behavior on width { NumberAnimation { duration: 180 } }
                    Behavior on height { NumberAnimation { duration: 180 } }
                    Behavior on radius { NumberAnimation { duration: 180 } }
                    Behavior on color { ColorAnimation { duration: 180 } }
                }
                MouseArea {
                    anchors.fill: parent
                    property bool longPress: false
                    onPressed: longPress = false
                    onPressAndHold: { longPress = true; camera.shutterLongPressBegan() }
                    onReleased: if (longPress) camera.shutterLongPressEnded()
                    onCanceled: if (longPress) camera.shutterLongPressEnded()
                    onClicked: if (!longPress) camera.shutterTapped()
                }
            }

            RoundButton {
                objectName: "cameraSwitchBottomButton"
                implicitWidth: 52
                implicitHeight: 52
                contentItem: Icon { name: "cameraswitch"; size: 24; color: "white" }
                Accessible.name: "Trocar câmera"
                enabled: !camera.isRecording
                Material.background: Qt.rgba(1, 1, 1, 0.15)
                Material.foreground: "white"
                ToolTip.text: "Alternar câmera"
                ToolTip.visible: hovered && visible
                onClicked: camera.switchFacing()
            }
        }
    }
}
