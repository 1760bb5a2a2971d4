import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Media

// A video held in memory, played by the native media service: a progress ring while the player
// is made, the failure view without one, else the picture with a play button and a control bar
// that hides 3 s after the last touch while playing.
Rectangle {
    id: player
    objectName: "inAppVideoPlayer"
    property var bytes
    property string fileName
    property bool autoPlay: false
    property bool controlsVisible: true
    property real dragValue: -1          // ms while the slider is dragged, else -1
    color: "black"

    InAppVideoPlayerController {
        id: controller
        bytes: player.bytes
        autoPlay: player.autoPlay
        onPlayingChanged: player.resetHideControlsTimer()
        // Another array later (not merely equal contents) makes a new native player.
        Component.onCompleted: initialize()
    }
    property alias controller: controller
    Component.onDestruction: { hideTimer.stop(); controller.dispose() }

    function formatTime(ms) {
        // Whole seconds, halves away from zero.
        const seconds = Math.sign(ms) * Math.round(Math.abs(ms) / 1000)
        return Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0")
    }
    function resetHideControlsTimer() {
        hideTimer.stop()
        if (controller.playing) hideTimer.start()
    }
    function toggleControls() {
        controlsVisible = !controlsVisible
        if (controlsVisible) resetHideControlsTimer()
    }
    Timer {
        id: hideTimer
        interval: 3000
        onTriggered: if (controller.playing) player.controlsVisible = false
    }

    BusyIndicator {
        objectName: "videoLoading"
        anchors.centerIn: parent
        width: 32
        height: 32
        visible: !controller.initialized && !controller.failed
        running: visible
        Material.accent: Theme.accent
    }

    ColumnLayout {
        objectName: "videoFailure"
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 360)
        visible: controller.failed || (controller.initialized && !controller.hasTexture)
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "warning"
            size: 36
            color: Theme.secondaryText
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Não foi possível reproduzir este vídeo nativamente."
            color: Theme.text
        }
        Button {
            Layout.alignment: Qt.AlignHCenter
            text: "Abrir no reprodutor externo"
            // There is no external player: the request opens nothing.
            onClicked: {}
        }
    }

    Item {
        id: stage
        anchors.fill: parent
        visible: controller.initialized && controller.hasTexture

        NativeSurface {
            objectName: "videoPicture"
            anchors.centerIn: parent
            readonly property real ratio: controller.width > 0 && controller.height > 0
                                          ? controller.width / controller.height : 16 / 9
            width: Math.min(parent.width, parent.height * ratio)
            height: width / ratio
            textureId: controller.textureId
        }

        TapHandler { onTapped: player.toggleControls() }

        RoundButton {
            objectName: "videoPlayButton"
            anchors.centerIn: parent
            visible: !controller.playing
            width: 64
            height: 64
            contentItem: Icon { name: "play_arrow"; size: 36; color: "white" }
            Accessible.name: "Reproduzir"
            background: Rectangle { radius: 32; color: Qt.rgba(0, 0, 0, 0.65); border.color: Qt.rgba(1, 1, 1, 0.4) }
            onClicked: controller.play()
        }

        Rectangle {
            objectName: "videoControls"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 84
            opacity: player.controlsVisible ? 1 : 0
            enabled: player.controlsVisible
            Behavior on opacity { NumberAnimation { duration: 200 } }
            gradient: Gradient {
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 1; color: "#E6000000" }
            }
            ColumnLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                anchors.bottomMargin: 6
                spacing: 0
                Slider {
                    id: slider
                    objectName: "videoSlider"
                    Layout.fillWidth: true
                    from: 0
                    to: controller.durationMs > 0 ? controller.durationMs : 1
                    readonly property real shown: player.dragValue >= 0 ? player.dragValue : controller.positionMs
                    value: Math.max(from, Math.min(to, shown))
                    onMoved: player.dragValue = value
                    onPressedChanged: {
                        if (pressed) {
                            player.dragValue = value
                        } else if (player.dragValue >= 0) {
                            const target = Math.round(player.dragValue)
                            player.dragValue = -1
                            controller.seekTo(target)
                            player.resetHideControlsTimer()
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    IconButton {
                        objectName: "videoToggle"
                        iconName: controller.playing ? "pause" : "play_arrow"
                        text: controller.playing ? "Pausar" : "Reproduzir"
                        onClicked: controller.togglePlay()
                    }
                    Label {
                        objectName: "videoTime"
                        text: player.formatTime(slider.value > 1 || controller.durationMs > 0 ? slider.shown : 0)
                              + " / " + player.formatTime(controller.durationMs)
                        color: "white"
                        font.pixelSize: 12
                    }
                    Item { Layout.fillWidth: true }
                    Label {
                        visible: player.fileName.length > 0
                        Layout.maximumWidth: player.width / 2
                        text: BidiText.isolate(player.fileName)
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: "white"
                        font.pixelSize: 12
                    }
                }
            }
        }
    }
}
