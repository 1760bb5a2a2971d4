import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Media

// Everything one conversation has shared, on three tabs: the photos and videos, the files and
// voice messages, and the links.
Page {
    id: page
    objectName: "sharedContentScreen"
    property string conversationKey
    property int initialTab: 0
    // The account to read; the running account's when left unset.
    property var chatSource: null

    background: Rectangle { color: Theme.windowBackground }

    SharedContentViewModel {
        id: vm
        source: page.chatSource
        conversationKey: page.conversationKey
    }

    function back() {
        if (page.StackView.view) page.StackView.view.pop()
    }

    header: ToolBar {
        Material.background: Theme.windowBackground
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                IconButton {
                    objectName: "sharedBack"
                    iconName: "arrow_back"
                    text: "Voltar"
                    onClicked: page.back()
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Label {
                        text: "Compartilhado"
                        font.bold: true
                        font.pixelSize: 18
                    }
                    Label {
                        objectName: "sharedSubtitle"
                        Layout.fillWidth: true
                        text: BidiText.isolate(page.title)
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                        font.pointSize: 12.5 * 0.75  // 12.5 px
                        elide: Text.ElideRight
                    }
                }
            }
            TabBar {
                id: tabs
                objectName: "sharedTabs"
                Layout.fillWidth: true
                currentIndex: vm.clampTab(page.initialTab)
                Material.background: Theme.windowBackground
                Material.accent: Theme.accent
                TabButton { objectName: "mediaTab"; font.capitalization: Font.MixedCase; text: "Mídia  " + vm.mediaCount }
                TabButton { objectName: "filesTab"; font.capitalization: Font.MixedCase; text: "Arquivos  " + vm.fileCount }
                TabButton { objectName: "linksTab"; font.capitalization: Font.MixedCase; text: "Links  " + vm.linkCount }
            }
        }
        implicitHeight: 56 + tabs.implicitHeight
    }

    // A list row's divider, indented past the leading tile.
    component RowDivider: Rectangle {
        x: 72
        width: parent ? parent.width - 72 : 0
        height: 1
        anchors.bottom: parent ? parent.bottom : undefined
        color: Theme.divider
    }

    SwipeView {
        id: views
        objectName: "sharedViews"
        anchors.fill: parent
        currentIndex: tabs.currentIndex
        onCurrentIndexChanged: tabs.currentIndex = currentIndex
        clip: true

        // The media grid.
        Item {
            EmptyState {
                objectName: "mediaEmpty"
                anchors.fill: parent
                visible: vm.mediaCount === 0
                icon: "image"
                text: "Nenhuma foto nesta conversa."
            }
            GridView {
                id: grid
                objectName: "mediaGrid"
                visible: vm.mediaCount > 0
                // The last column's gap falls into the right margin, so cells can carry their gap.
                anchors.fill: parent
                anchors.leftMargin: 4
                anchors.topMargin: 4
                readonly property real innerWidth: Math.max(0, page.width - 8)
                readonly property real side: vm.gridTileSide(innerWidth)
                cellWidth: side + 4
                cellHeight: side + 4
                bottomMargin: 4
                model: vm.mediaIds
                delegate: MediaThumb {
                    width: grid.side
                    height: grid.side
                    load: vm.thumb(modelData)
                    onTapped: (messageId) => SharedContentRoutes.openMedia(Overlay.overlay, vm.source, page.conversationKey, messageId)
                }
                ScrollBar.vertical: ScrollBar {}
            }
        }

        // The files and voice messages.
        Item {
            EmptyState {
                objectName: "filesEmpty"
                anchors.fill: parent
                visible: vm.fileCount === 0
                icon: "folder_open"
                text: "Nenhum arquivo nesta conversa."
            }
            ListView {
                id: fileList
                objectName: "fileList"
                anchors.fill: parent
                visible: vm.fileCount > 0
                topMargin: 8
                bottomMargin: 8
                model: vm.files
                delegate: ItemDelegate {
                    id: fileRow
                    objectName: "fileRow"
                    width: fileList.width
                    onClicked: vm.saveFile(modelData.id)
                    contentItem: RowLayout {
                        spacing: 16
                        IconTile {
                            objectName: "fileIcon"
                            icon: modelData.icon
                            iconColor: Theme.secondaryText
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "fileTitle"
                                Layout.fillWidth: true
                                text: BidiText.isolate(modelData.title)
                                textFormat: Text.PlainText
                                color: Theme.text
                                font.pixelSize: 15
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            Text {
                                objectName: "fileSubtitle"
                                Layout.fillWidth: true
                                text: modelData.subtitle
                                textFormat: Text.PlainText
                                color: Theme.secondaryText
                                font.pointSize: 12.5 * 0.75  // 12.5 px
                                elide: Text.ElideRight
                            }
                        }
                        IconButton {
                            objectName: "saveFileButton"
                            iconName: "download"
                            tip: "Salvar"
                            onClicked: vm.saveFile(modelData.id)
                        }
                    }
                    RowDivider { visible: index < fileList.count - 1 }
                }
                ScrollBar.vertical: ScrollBar {}
            }
        }

        // The links.
        Item {
            EmptyState {
                objectName: "linksEmpty"
                anchors.fill: parent
                visible: vm.linkCount === 0
                icon: "link"
                text: "Nenhum link nesta conversa."
            }
            ListView {
                id: linkList
                objectName: "linkList"
                anchors.fill: parent
                visible: vm.linkCount > 0
                topMargin: 8
                bottomMargin: 8
                model: vm.links
                delegate: ItemDelegate {
                    objectName: "linkRow"
                    width: linkList.width
                    onClicked: vm.openLink(index)
                    onPressAndHold: vm.copyLink(index)
                    contentItem: RowLayout {
                        spacing: 16
                        IconTile {
                            Layout.alignment: Qt.AlignTop
                            icon: "link"
                            iconColor: Theme.secondaryText
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "linkHost"
                                Layout.fillWidth: true
                                text: modelData.host
                                textFormat: Text.PlainText
                                color: Theme.text
                                font.pixelSize: 15
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            Text {
                                objectName: "linkText"
                                Layout.fillWidth: true
                                text: modelData.text
                                textFormat: Text.PlainText
                                color: "#3D8BFF"
                                font.pointSize: 12.5 * 0.75  // 12.5 px
                                elide: Text.ElideRight
                                maximumLineCount: 1
                            }
                            Text {
                                objectName: "linkSubtitle"
                                Layout.fillWidth: true
                                text: modelData.subtitle
                                textFormat: Text.PlainText
                                color: Theme.secondaryText
                                font.pixelSize: 12
                                elide: Text.ElideRight
                            }
                        }
                    }
                    RowDivider { visible: index < linkList.count - 1 }
                }
                ScrollBar.vertical: ScrollBar {}
            }
        }
    }
}
