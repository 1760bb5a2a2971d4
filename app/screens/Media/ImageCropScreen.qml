import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Qt5Compat.GraphicalEffects
import Brindamel.Screens.Media

// One picture prepared before it is sent (purpose Chat: preview, crop with a choice of ratios,
// rotation, undo, caption, view-once) or before it becomes an avatar (purpose Avatar: a square
// crop confirmed with one button). `answered` gives the result once: a map with the finished
// JPEG, the caption and the view-once flag, or null when the user left.
Page {
    id: screen
    objectName: vm.purpose === ImageCropScreenState.Avatar ? "avatarCropScreen" : "imageCropScreen"

    property alias purpose: vm.purpose
    property alias imageBytes: vm.imageBytes
    property alias initialCaption: vm.initialCaption
    readonly property ImageCropScreenState model: vm
    readonly property alias cropReady: vm.cropReady
    signal answered(var result)

    readonly property color accent: "#3D8BFF"
    readonly property color grey: "#A3A3A3"

    background: Rectangle { color: "black" }
    focus: true
    Keys.onEscapePressed: screen.leave()
    Keys.onBackPressed: screen.leave()

    // The close button and the system's back action.
    function leave() { vm.leave() }
    function primaryAction() { vm.onPrimaryAction() }

    ImageCropScreenState {
        id: vm
        onFinished: function(result) {
            screen.answered(result)
            if (screen.StackView.view && screen.StackView.view.currentItem === screen) screen.StackView.view.pop()
        }
        onCropRequested: {
            if (editorFrame.editor) editorFrame.editor.crop()
            else vm.onCropFailed()
        }
    }
    Component.onDestruction: vm.markClosed()

    header: ToolBar {
        Material.background: "black"
        RowLayout {
            anchors.fill: parent
            IconButton {
                objectName: "cropCloseButton"
                iconName: "close"
                tip: vm.closeTooltip
                onClicked: screen.leave()
            }
            Label {
                objectName: "cropTitle"
                text: vm.title
                color: "white"
                font.bold: true
                font.pixelSize: 18
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            ToolButton {
                objectName: "cropUndoButton"
                visible: vm.showUndo
                enabled: !vm.busy
                contentItem: Icon { name: "undo"; size: 24; color: screen.grey }
                ToolTip.text: "Desfazer"
                ToolTip.visible: hovered && visible
                onClicked: vm.resetToOriginal()
            }
            ToolButton {
                objectName: "cropEnterButton"
                visible: vm.showCropButton
                enabled: !vm.busy
                contentItem: Icon { name: "crop"; size: 24 }
                ToolTip.text: "Cortar"
                ToolTip.visible: hovered && visible
                onClicked: vm.enterCropMode()
            }
            ToolButton {
                objectName: "cropRotateButton"
                enabled: !vm.busy
                contentItem: Icon { name: "rotate_right"; size: 24 }
                ToolTip.text: "Girar 90°"
                ToolTip.visible: hovered && visible
                onClicked: vm.rotate()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            id: mainArea
            Layout.fillWidth: true
            Layout.fillHeight: true

            // The preview: the whole picture fitted, corners rounded by 8, zoom 1× to 4× and pan.
            Item {
                id: preview
                objectName: "cropPreview"
                anchors.fill: parent
                anchors.margins: 12
                visible: !vm.isCropping

                Item {
                    id: fitted
                    readonly property real aspect: picture.implicitHeight > 0 ? picture.implicitWidth / picture.implicitHeight : 1
                    property real zoom: 1
                    anchors.centerIn: parent
                    width: Math.min(preview.width, preview.height * aspect)
                    height: width / aspect
                    clip: true
                    layer.enabled: width > 0 && height > 0
                    layer.effect: OpacityMask {
                        maskSource: Rectangle { width: fitted.width; height: fitted.height; radius: 8 }
                    }

                    Image {
                        id: picture
                        objectName: "cropPreviewPicture"
                        width: fitted.width * fitted.zoom
                        height: fitted.height * fitted.zoom
                        fillMode: Image.Stretch
                        asynchronous: true
                        cache: false
                        smooth: true
                        mipmap: true
                        source: vm.isCropping ? "" : vm.imageUrl
                        onSourceChanged: fitted.resetZoom()
                    }

                    function resetZoom() { zoom = 1; picture.x = 0; picture.y = 0 }
                    function clampPan() {
                        picture.x = Math.min(0, Math.max(picture.x, width - picture.width))
                        picture.y = Math.min(0, Math.max(picture.y, height - picture.height))
                    }
                    // Zooms by `factor` keeping the point (px, py) of `fitted` where it is.
                    function zoomAt(factor, px, py) {
                        const next = Math.max(1, Math.min(4, zoom * factor))
                        const k = next / zoom
                        picture.x = px - (px - picture.x) * k
                        picture.y = py - (py - picture.y) * k
                        zoom = next
                        clampPan()
                    }
                }
                WheelHandler {
                    target: null
                    onWheel: function(event) {
                        const p = fitted.mapFromItem(preview, point.position.x, point.position.y)
                        fitted.zoomAt(Math.pow(1.0015, event.angleDelta.y), p.x, p.y)
                    }
                }
                PinchHandler {
                    target: null
                    property real last: 1
                    onActiveChanged: last = 1
                    onActiveScaleChanged: {
                        const p = fitted.mapFromItem(preview, centroid.position.x, centroid.position.y)
                        fitted.zoomAt(activeScale / last, p.x, p.y)
                        last = activeScale
                    }
                }
                DragHandler {
                    target: null
                    enabled: fitted.zoom > 1
                    property point start
                    onActiveChanged: if (active) start = Qt.point(picture.x, picture.y)
                    onTranslationChanged: {
                        picture.x = start.x + translation.x
                        picture.y = start.y + translation.y
                        fitted.clampPan()
                    }
                }
                TapHandler { onDoubleTapped: fitted.resetZoom() }
            }

            // The crop editor, made afresh for each crop version (a ratio, a rotation, a new entry).
            Item {
                id: editorFrame
                anchors.fill: parent
                anchors.margins: 12
                readonly property string editorKey: vm.isCropping ? String(vm.cropVersion) : ""
                readonly property var editor: editorHost.item
                onEditorKeyChanged: {
                    // A new key is a new editor with fresh state, even while one is shown.
                    editorHost.sourceComponent = null
                    if (editorKey) editorHost.sourceComponent = editorComponent
                }
                Loader {
                    id: editorHost
                    anchors.fill: parent
                    sourceComponent: editorFrame.editorKey ? editorComponent : null
                }
                Component {
                    id: editorComponent
                    ImageCropArea {
                        // The version this editor was made for, fixed at its creation.
                        property int version: -1
                        image: vm.image
                        source: vm.imageUrl
                        ratio: vm.cropRatio
                        circular: vm.purpose === ImageCropScreenState.Avatar
                        interactive: !vm.busy
                        onReadyChanged: vm.reportCropReady(version, ready)
                        Component.onCompleted: {
                            version = Number(editorFrame.editorKey)
                            vm.reportCropReady(version, ready)
                        }
                        onCropped: function(bytes) { vm.onCroppedBytes(bytes) }
                        onFailed: vm.onCropFailed()
                    }
                }
            }
        }

        // The ratios of a chat image's crop.
        ListView {
            id: ratioChips
            objectName: "cropRatioChips"
            visible: vm.showRatioChips
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? 46 : 0
            orientation: ListView.Horizontal
            spacing: 8
            leftMargin: 12
            rightMargin: 12
            model: vm.ratioLabels
            interactive: contentWidth > width
            delegate: AbstractButton {
                id: chip
                required property string modelData
                required property int index
                readonly property bool selected: index === vm.ratioIndex
                objectName: "ratioChip_" + modelData
                y: (ratioChips.height - height) / 2
                height: 32
                width: label.implicitWidth + 28
                enabled: !vm.busy
                onClicked: vm.selectRatio(index)
                background: Rectangle {
                    radius: 16
                    color: chip.selected ? screen.accent : "transparent"
                }
                contentItem: Text {
                    id: label
                    text: chip.modelData
                    color: chip.selected ? "white" : screen.grey
                    font.bold: chip.selected
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }

        // An avatar, or a chat image in crop mode: the primary button on the right.
        RowLayout {
            id: cropRow
            visible: !vm.showCaptionBar
            Layout.fillWidth: true
            Layout.margins: 12
            Button {
                objectName: "cropCancelCropButton"
                visible: vm.purpose === ImageCropScreenState.Chat
                enabled: !vm.busy
                flat: true
                text: "Cancelar corte"
                font.capitalization: Font.MixedCase
                Material.foreground: screen.grey
                onClicked: vm.cancelCropMode()
            }
            Item { Layout.fillWidth: true }
            Button {
                id: primary
                objectName: "cropPrimaryButton"
                text: vm.busy ? "      " + vm.primaryLabel : vm.primaryLabel
                // The check mark before the label, replaced by the spinner while busy.
                leftPadding: 44
                Icon {
                    visible: !vm.busy
                    anchors.verticalCenter: parent.verticalCenter
                    x: 16
                    name: "check"
                    size: 20
                    color: "white"
                }
                font.capitalization: Font.MixedCase
                enabled: vm.primaryEnabled
                Material.background: screen.accent
                Material.foreground: "white"
                onClicked: screen.primaryAction()
                BusyIndicator {
                    anchors.verticalCenter: parent.verticalCenter
                    x: primary.leftPadding - 4
                    width: 16; height: 16
                    running: vm.busy
                    visible: running
                    Material.accent: "white"
                }
            }
        }

        // A chat image outside crop mode: caption, view-once and send.
        MediaCaptionAndSendBar {
            visible: vm.showCaptionBar
            Layout.fillWidth: true
            caption: vm.caption
            viewOnce: vm.viewOnce
            busy: vm.busy
            onEdited: function(text) { vm.caption = text }
            onToggleViewOnce: vm.toggleViewOnce()
            onSend: vm.onPrimaryAction()
        }
    }
}
