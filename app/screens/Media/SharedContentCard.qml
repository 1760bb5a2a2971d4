import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Media

// The card "Mídia, links e arquivos" of the contact and group pages: the newest photos and videos
// and three counters, each opening the shared-content page on its tab.
Item {
    id: card
    objectName: "sharedContentCard"
    property string conversationKey
    // The contact's shown name or the group name; the page's subtitle.
    property string title
    // The account to read; the running account's when left unset.
    property var chatSource: null

    implicitHeight: section.implicitHeight

    SharedContentViewModel {
        id: vm
        source: card.chatSource
        conversationKey: card.conversationKey
    }

    // The page goes onto the navigator the card stands in; a card embedded in a side panel has
    // none of its own and uses the application's.
    function navigator() {
        for (var item = card.parent; item; item = item.parent) {
            if (item instanceof StackView) return item
        }
        return AppNavigatorKey.navigator
    }
    function openPage(tab) {
        var stack = navigator()
        if (!stack) return
        stack.push(Qt.resolvedUrl("qrc:/qt/qml/Brindamel/Screens/Media/SharedContentScreen.qml"),
                   {conversationKey: card.conversationKey, title: card.title, initialTab: tab,
                    chatSource: card.chatSource})
    }

    component CountChip: Rectangle {
        id: chip
        property string icon
        property string label
        property int count
        signal tapped()
        readonly property bool active: count > 0
        readonly property color iconColor: active ? "#A3A3A3" : "#6B6B6B"
        readonly property color labelColor: active ? "#F5F5F5" : "#6B6B6B"
        implicitWidth: chipRow.implicitWidth + 24
        implicitHeight: 36
        radius: 8
        color: "#242424"
        Row {
            id: chipRow
            anchors.centerIn: parent
            spacing: 8
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                name: chip.icon
                color: chip.iconColor
                size: 18
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: chip.label
                color: chip.labelColor
                font.pixelSize: 13
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: chip.count
                color: Theme.secondaryText
                font.family: "monospace"
                font.pointSize: 12.5 * 0.75  // 12.5 px
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: chip.active
            cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: chip.tapped()
        }
    }

    Component {
        id: seeAll
        TextButton {
            objectName: "seeAllButton"
            text: "Ver tudo · " + vm.totalCount
            textColor: Theme.accent
            onClicked: card.openPage(0)
        }
    }

    SectionCard {
        id: section
        width: parent.width
        title: "Mídia, links e arquivos"
        action: vm.isEmpty ? null : seeAll

        Column {
            id: body
            x: 16
            width: parent.width - 32
            spacing: 0
            bottomPadding: 16

            Text {
                objectName: "sharedEmptyLine"
                visible: vm.isEmpty
                width: parent.width
                text: "Fotos, arquivos e links enviados nesta conversa aparecem aqui."
                color: Theme.secondaryText
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }

            Row {
                id: strip
                objectName: "mediaStrip"
                visible: !vm.isEmpty && vm.mediaCount > 0
                spacing: 6
                readonly property int columns: vm.stripColumns(body.width)
                readonly property real side: vm.stripTileSide(body.width)
                Repeater {
                    model: strip.visible ? vm.mediaIds.slice(0, strip.columns) : []
                    MediaThumb {
                        width: strip.side
                        height: strip.side
                        load: vm.thumb(modelData)
                        onTapped: (messageId) => SharedContentRoutes.openMedia(Overlay.overlay, vm.source, card.conversationKey, messageId)
                    }
                }
            }
            Item {
                visible: strip.visible
                width: 1
                height: 10
            }

            Flow {
                objectName: "countChips"
                visible: !vm.isEmpty
                width: parent.width
                spacing: 8
                CountChip {
                    objectName: "mediaChip"
                    icon: "image"
                    label: "Mídia"
                    count: vm.mediaCount
                    onTapped: card.openPage(0)
                }
                CountChip {
                    objectName: "filesChip"
                    icon: "description"
                    label: "Arquivos"
                    count: vm.fileCount
                    onTapped: card.openPage(1)
                }
                CountChip {
                    objectName: "linksChip"
                    icon: "link"
                    label: "Links"
                    count: vm.linkCount
                    onTapped: card.openPage(2)
                }
            }
        }
    }
}
