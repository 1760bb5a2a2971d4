import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Media

// An attachment still on the relay: what it is, its size or the download's progress or failure,
// and the button that fetches it.
Rectangle {
    id: card
    objectName: "mediaDownloadCard"
    required property MessageMediaViewModel media
    implicitWidth: 240
    implicitHeight: layout.implicitHeight + 20
    radius: 10
    color: Qt.rgba(0, 0, 0, 0.22)

    ColumnLayout {
        id: layout
        x: 10; y: 10
        width: parent.width - 20
        spacing: 6
        RowLayout {
            spacing: 10
            Layout.fillWidth: true
            Icon {
                name: MediaViewerGlyphs.of(card.media.cardIcon)
                color: Theme.accent
                size: 26
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label {
                    objectName: "cardTitle"
                    Layout.fillWidth: true
                    text: BidiText.isolate(card.media.cardTitle)
                    textFormat: Text.PlainText
                    font.bold: true
                    elide: Text.ElideRight
                    color: Theme.text
                }
                Label {
                    objectName: "cardLine"
                    Layout.fillWidth: true
                    text: BidiText.isolate(card.media.cardLine)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: card.media.cardLineIsError ? "#F5B83D" : Theme.secondaryText
                }
            }
            IconTextButton {
                objectName: "cardButton"
                visible: !card.media.downloading
                flat: true
                iconName: card.media.cardButton === "Baixar" ? MediaViewerGlyphs.of("download") : MediaViewerGlyphs.of("refresh")
                text: card.media.cardButton
                Material.foreground: Theme.accent
                onClicked: card.media.download()
            }
        }
        ProgressBar {
            objectName: "cardProgress"
            visible: card.media.downloading
            Layout.fillWidth: true
            implicitHeight: 3
            from: 0; to: 1
            value: card.media.progress
        }
    }
}
