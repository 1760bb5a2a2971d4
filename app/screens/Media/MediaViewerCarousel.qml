import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Media

// The full-screen carousel over a conversation's photos and videos: one page per item, the
// sender, time and position on top, the caption at the bottom, and saving the current item.
Popup {
    id: carousel
    objectName: "mediaCarousel"
    property var source
    property string conversationKey
    property alias model: items

    x: 0; y: 0
    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { color: "black" }
    onClosed: destroy()
    // The items are chosen before the carousel opens; it opens on the chosen page at once.
    onOpened: pager.positionViewAtIndex(items.currentIndex, ListView.Beginning)

    MediaCarouselModel {
        id: items
        source: carousel.source
        conversationKey: carousel.conversationKey
    }

    contentItem: Item {
        ListView {
            id: pager
            objectName: "carouselPager"
            anchors.fill: parent
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            highlightRangeMode: ListView.StrictlyEnforceRange
            boundsBehavior: Flickable.StopAtBounds
            highlightMoveDuration: carousel.opened ? 250 : 0
            cacheBuffer: 0
            clip: true
            model: items
            currentIndex: items.currentIndex
            onCurrentIndexChanged: items.currentIndex = currentIndex
            // A zoomed photo takes the drags for itself.
            interactive: !(currentItem && currentItem.zoomed)

            delegate: Item {
                id: page
                objectName: "carouselPage"
                required property string messageId
                required property int index
                width: pager.width
                height: pager.height
                readonly property bool current: ListView.isCurrentItem
                readonly property bool zoomed: photo.item ? photo.item.zoomed : false
                property alias media: pageModel

                MessageMediaViewModel {
                    id: pageModel
                    source: carousel.source
                    conversationKey: carousel.conversationKey
                    messageId: page.messageId
                }

                BusyIndicator {
                    anchors.centerIn: parent
                    visible: pageModel.pageState === "loading"
                    running: visible
                    Material.accent: Theme.accent
                }
                Label {
                    objectName: "pageText"
                    anchors.centerIn: parent
                    visible: pageModel.pageState === "unavailable"
                    text: pageModel.pageText
                    color: Theme.secondaryText
                }
                Column {
                    anchors.centerIn: parent
                    visible: pageModel.pageState === "pending"
                    spacing: 14
                    Icon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: MediaViewerGlyphs.of(pageModel.isVideo ? "camera" : "image")
                        size: 72
                        color: Theme.secondaryText
                    }
                    Label {
                        objectName: "pendingText"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: pageModel.pageText
                        color: Theme.text
                    }
                    Button {
                        anchors.horizontalCenter: parent.horizontalCenter
                        visible: !pageModel.downloading
                        text: "Baixar agora"
                        highlighted: true
                        Material.accent: Theme.accent
                        onClicked: pageModel.download()
                    }
                }
                // One native player at a time: only the current page plays its video.
                Loader {
                    anchors.fill: parent
                    active: pageModel.pageState === "video" && page.current
                    sourceComponent: InAppVideoPlayer {
                        bytes: pageModel.bytes
                        fileName: pageModel.attachmentName
                        autoPlay: true
                    }
                }
                Loader {
                    id: photo
                    anchors.fill: parent
                    active: pageModel.pageState === "photo"
                    sourceComponent: pageModel.decodes ? zoomComponent : invalidComponent
                }
                Component {
                    id: zoomComponent
                    MediaViewerZoomImage {
                        source: pageModel.containUrl
                        pictureSize: pageModel.pictureSize
                    }
                }
                Component {
                    id: invalidComponent
                    Item {
                        IconLabel {
                            anchors.centerIn: parent
                            icon: MediaViewerGlyphs.of("broken-image")
                            text: "Imagem inválida"
                            color: Theme.secondaryText
                            spacing: 6
                        }
                    }
                }
            }
        }

        // Top bar on a dark gradient.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 72
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(0, 0, 0, 0.75) }
                GradientStop { position: 1; color: "transparent" }
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.rightMargin: 8
                spacing: 6
                IconButton {
                    objectName: "carouselClose"
                    iconName: "arrow_back"
                    iconSize: 24
                    tip: "Fechar"
                    onClicked: carousel.close()
                }
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Label {
                        objectName: "carouselSender"
                        Layout.fillWidth: true
                        text: BidiText.isolate(items.senderText)
                        textFormat: Text.PlainText
                        font.bold: true
                        elide: Text.ElideRight
                        color: "white"
                    }
                    Label {
                        objectName: "carouselInfo"
                        text: items.infoText
                        font.pixelSize: 12
                        color: "#E6E6E6"
                        // Readable over a light photo too.
                        leftPadding: 6; rightPadding: 6; topPadding: 1; bottomPadding: 1
                        background: Rectangle { radius: 4; color: Qt.rgba(0, 0, 0, 0.6) }
                    }
                }
                IconButton {
                    objectName: "carouselWatch"
                    visible: items.currentIsVideo
                    iconName: "play_arrow"
                    iconSize: 24
                    tip: "Assistir vídeo"
                    onClicked: items.watchCurrent()
                }
                IconButton {
                    objectName: "carouselSave"
                    enabled: !items.busy
                    iconName: MediaViewerGlyphs.of("download")
                    iconSize: 24
                    tip: "Salvar no aparelho"
                    onClicked: items.saveCurrent()
                }
            }
        }

        // The caption over a dark gradient.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            visible: items.caption.length > 0
            height: captionText.implicitHeight + 48
            gradient: Gradient {
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.8) }
            }
            Label {
                id: captionText
                objectName: "carouselCaption"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 16
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: 6
                elide: Text.ElideRight
                text: BidiText.isolate(items.caption)
                textFormat: Text.PlainText
                color: "white"
            }
        }
    }
}
