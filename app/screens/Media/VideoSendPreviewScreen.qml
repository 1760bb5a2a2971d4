import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Qt5Compat.GraphicalEffects
import Brindamel.Screens.Media

// One video shown before it is sent, with the caption, the view-once switch and the send button.
// `answered` gives the result once: a map with the video bytes unchanged, the caption, the
// view-once flag and the length (or null), or null when the user left.
Page {
    id: screen
    objectName: "videoSendPreviewScreen"

    property alias fileName: vm.fileName
    property alias videoBytes: vm.videoBytes
    property alias initialCaption: vm.initialCaption
    readonly property VideoSendPreviewState model: vm
    signal answered(var result)

    background: Rectangle { color: "black" }
    focus: true
    Keys.onEscapePressed: vm.cancel()
    Keys.onBackPressed: vm.cancel()

    VideoSendPreviewState {
        id: vm
        onFinished: function(result) {
            screen.answered(result)
            if (screen.StackView.view && screen.StackView.view.currentItem === screen) screen.StackView.view.pop()
        }
    }
    Component.onDestruction: vm.markClosed()

    header: ToolBar {
        Material.background: "black"
        RowLayout {
            anchors.fill: parent
            IconButton {
                objectName: "videoCloseButton"
                iconName: "close"
                tip: "Cancelar"
                onClicked: vm.cancel()
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    text: "Enviar vídeo"
                    color: "white"
                    font.bold: true
                    font.pixelSize: 18
                }
                Label {
                    objectName: "videoSubtitle"
                    text: vm.subtitle
                    color: "#A3A3A3"
                    font.pixelSize: 13
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            InAppVideoPlayer {
                id: player
                anchors.fill: parent
                anchors.margins: 16
                bytes: vm.videoBytes
                fileName: vm.fileName
                autoPlay: false
                layer.enabled: width > 0 && height > 0
                layer.effect: OpacityMask {
                    maskSource: Rectangle { width: player.width; height: player.height; radius: 12 }
                }
            }
        }

        MediaCaptionAndSendBar {
            Layout.fillWidth: true
            caption: vm.caption
            viewOnce: vm.viewOnce
            busy: false
            onEdited: function(text) { vm.caption = text }
            onToggleViewOnce: vm.toggleViewOnce()
            onSend: vm.send()
        }
    }
}
