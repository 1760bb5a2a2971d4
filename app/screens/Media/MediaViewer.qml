import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Media

// The full-screen viewer of one photo or video held as bytes; saving only when allowed.
Popup {
    id: viewer
    objectName: "mediaViewer"
    property var bytes
    property string name
    property bool isVideo: false
    property bool allowSave: true

    x: 0; y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { color: "black" }
    onClosed: destroy()

    MediaViewerModel {
        id: model
        bytes: viewer.bytes
        name: viewer.name
        isVideo: viewer.isVideo
        allowSave: viewer.allowSave
    }
    property alias viewModel: model

    contentItem: Item {
        Loader {
            anchors.fill: parent
            active: viewer.isVideo
            sourceComponent: InAppVideoPlayer {
                bytes: viewer.bytes
                fileName: viewer.name
                autoPlay: true
            }
        }
        MediaViewerZoomImage {
            anchors.fill: parent
            visible: !viewer.isVideo && model.decodes
            source: model.imageUrl
            pictureSize: model.pictureSize
        }
        IconLabel {
            anchors.centerIn: parent
            visible: !viewer.isVideo && !model.decodes
            icon: MediaViewerGlyphs.of("broken-image")
            text: "Imagem inválida"
            color: Theme.secondaryText
            spacing: 6
        }
        Row {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 8
            spacing: 4
            IconButton {
                objectName: "viewerSave"
                visible: viewer.allowSave
                enabled: !model.busy
                iconName: MediaViewerGlyphs.of("download")
                iconSize: 24
                tip: "Salvar"
                onClicked: model.save()
            }
            IconButton {
                objectName: "viewerClose"
                iconName: "close"
                iconSize: 24
                tip: "Fechar"
                onClicked: viewer.close()
            }
        }
    }
}
