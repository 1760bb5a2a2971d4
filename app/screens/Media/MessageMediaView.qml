import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Media

// The media block of a message bubble: the photo, the video preview, the file row, or the
// download card of an attachment still on the relay. Photos and videos open the conversation's
// carousel at this message.
Item {
    id: view
    objectName: "messageMediaView"
    property var source                  // the account, a ChatSource
    property string conversationKey
    property string messageId
    property bool hidden: false           // a message request: nothing is loaded
    property bool interactive: true       // false while the chat selects messages
    property real maxWidth: 280
    property alias media: model

    implicitWidth: shown.implicitWidth
    implicitHeight: shown.implicitHeight

    MessageMediaViewModel {
        id: model
        source: view.source
        conversationKey: view.conversationKey
        messageId: view.messageId
        hidden: view.hidden
    }

    function openCarousel() {
        // While the chat selects messages the bubble's own tap toggles the selection.
        if (!view.interactive) return
        MediaViewers.showCarousel(Overlay.overlay, view.source, view.conversationKey, view.messageId,
                                  model.bytes, model.attachmentName, model.isVideo)
    }

    Loader {
        id: shown
        active: view.messageId.length > 0
        sourceComponent: {
            if (model.kind === "download") return cardComponent
            if (model.kind === "file") return fileComponent
            if (model.kind === "photo" && model.hasBytes && model.decodes) return photoComponent
            if (model.kind === "video" && model.hasBytes) return videoComponent
            return placeholderComponent
        }
    }

    Component {
        id: placeholderComponent
        Rectangle {
            objectName: "mediaPlaceholder"
            implicitWidth: Math.min(220, view.maxWidth)
            implicitHeight: 140
            radius: 10
            color: Qt.rgba(0, 0, 0, 0.22)
            Column {
                anchors.centerIn: parent
                width: parent.width - 16
                spacing: 6
                Icon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: MediaViewerGlyphs.of(model.placeholderIcon)
                    size: 34
                    color: Theme.secondaryText
                }
                Label {
                    objectName: "placeholderText"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: model.placeholderText
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
            }
        }
    }

    Component {
        id: photoComponent
        Item {
            id: photoBox
            objectName: "mediaPhoto"
            // The picture's own shape, fitted into at most 280 × 280 (and the bubble).
            readonly property real side: Math.min(280, view.maxWidth)
            readonly property real scaleBy: Math.min(side / Math.max(1, model.pictureSize.width),
                                                     side / Math.max(1, model.pictureSize.height), 1)
            implicitWidth: Math.max(48, Math.round(model.pictureSize.width * scaleBy))
            implicitHeight: Math.max(48, Math.round(model.pictureSize.height * scaleBy))
            Image {
                id: picture
                anchors.fill: parent
                asynchronous: true
                fillMode: Image.PreserveAspectCrop
                sourceSize: Qt.size(Math.ceil(photoBox.implicitWidth * Screen.devicePixelRatio),
                                    Math.ceil(photoBox.implicitHeight * Screen.devicePixelRatio))
                source: model.coverUrl
                layer.enabled: status === Image.Ready
                layer.effect: OpacityMask {
                    maskSource: Rectangle { width: picture.width; height: picture.height; radius: 10 }
                }
            }
            Rectangle {
                anchors.fill: parent
                visible: picture.status !== Image.Ready
                radius: 10
                color: Qt.rgba(0, 0, 0, 0.22)
                Column {
                    anchors.centerIn: parent
                    visible: picture.status === Image.Error
                    spacing: 4
                    Icon { anchors.horizontalCenter: parent.horizontalCenter; name: MediaViewerGlyphs.of("broken-image"); size: 26; color: Theme.secondaryText }
                    Label { text: "Imagem inválida"; color: Theme.secondaryText }
                }
            }
            TapHandler { onTapped: view.openCarousel() }
        }
    }

    Component {
        id: videoComponent
        Item {
            id: videoBox
            objectName: "mediaVideo"
            readonly property bool hasThumb: thumb.status === Image.Ready
            implicitWidth: Math.max(Math.min(210, view.maxWidth), Math.min(hasThumb ? 260 : 240, 280, view.maxWidth))
            implicitHeight: hasThumb ? 200 : 170
            Rectangle {
                id: gradientBox
                anchors.fill: parent
                radius: 10
                visible: !videoBox.hasThumb
                gradient: Gradient {
                    GradientStop { position: 0; color: "#2A2A2A" }
                    GradientStop { position: 1; color: "#0E0E0E" }
                }
                Icon {
                    anchors.centerIn: parent
                    anchors.verticalCenterOffset: -40
                    name: MediaViewerGlyphs.of("film")
                    size: 26
                    color: Theme.secondaryText
                }
            }
            Image {
                id: thumb
                anchors.fill: parent
                visible: videoBox.hasThumb
                asynchronous: true
                fillMode: Image.PreserveAspectCrop
                sourceSize: Qt.size(Math.ceil(width * Screen.devicePixelRatio), Math.ceil(height * Screen.devicePixelRatio))
                source: model.thumbUrl
                layer.enabled: videoBox.hasThumb
                layer.effect: OpacityMask {
                    maskSource: Rectangle { width: thumb.width; height: thumb.height; radius: 10 }
                }
            }
            Rectangle {
                anchors.centerIn: parent
                width: 50; height: 50; radius: 25
                color: Qt.rgba(0, 0, 0, 0.55)
                border.color: Qt.rgba(1, 1, 1, 0.6)
                Icon { anchors.centerIn: parent; name: "play_arrow"; size: 30; color: "white" }
            }
            Rectangle {
                x: 8
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 8
                width: videoLabel.implicitWidth + 12
                height: videoLabel.implicitHeight + 6
                radius: 6
                color: Qt.rgba(0, 0, 0, 0.6)
                Row {
                    anchors.centerIn: parent
                    spacing: 4
                    Icon { name: MediaViewerGlyphs.of("camera"); size: 14; color: "white"; anchors.verticalCenter: parent.verticalCenter }
                    Label {
                        id: videoLabel
                        objectName: "videoLabel"
                        text: model.videoLabel
                        font.pixelSize: 11
                        color: "white"
                    }
                }
            }
            TapHandler { onTapped: view.openCarousel() }
        }
    }

    Component {
        id: fileComponent
        RowLayout {
            objectName: "mediaFile"
            spacing: 10
            width: Math.min(view.maxWidth, implicitWidth)
            Icon {
                name: MediaViewerGlyphs.of("file")
                size: 30
                color: Theme.accent
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label {
                    objectName: "fileName"
                    Layout.fillWidth: true
                    Layout.maximumWidth: Math.max(80, view.maxWidth - 100)
                    text: BidiText.isolate(model.fileName)
                    textFormat: Text.PlainText
                    font.bold: true
                    elide: Text.ElideRight
                    color: Theme.text
                }
                Label {
                    objectName: "fileLine"
                    text: model.fileLine
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
            }
            IconButton {
                objectName: "fileSave"
                visible: model.hasBytes
                enabled: !model.busy && view.interactive
                iconName: MediaViewerGlyphs.of("download")
                tip: "Salvar"
                onClicked: model.save()
            }
        }
    }

    Component {
        id: cardComponent
        MediaDownloadCard {
            media: model
            width: Math.min(240, view.maxWidth)
        }
    }
}
