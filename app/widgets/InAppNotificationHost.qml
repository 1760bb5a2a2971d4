import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets

// Lays the in-app banner over the page content, one notice at a time.
Item {
    id: host
    default property alias content: area.data
    property alias controller: controller

    InAppBannerController { id: controller }

    Item {
        id: area
        anchors.fill: parent
    }

    Item {
        id: layer
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: banner.height + 16
        visible: controller.hasNotice
        clip: false

        // 0 hidden above its place, 1 in place.
        property real progress: 0
        states: State { name: "shown"; when: controller.shown; PropertyChanges { target: layer; progress: 1 } }
        transitions: [
            Transition {
                to: "shown"
                NumberAnimation { property: "progress"; duration: 320; easing.type: Easing.OutCubic }
            },
            Transition {
                from: "shown"
                SequentialAnimation {
                    NumberAnimation { property: "progress"; duration: 220; easing.type: Easing.InCubic }
                    ScriptAction { script: controller.slideOutFinished() }
                }
            }
        ]

        Rectangle {
            id: banner
            objectName: "inAppBanner"
            width: Math.min(host.width - 16, 480)
            height: 72
            anchors.horizontalCenter: parent.horizontalCenter
            y: 8 + controller.dragOffset - (1 - layer.progress) * 1.2 * height
            opacity: layer.progress
            radius: 10
            color: Theme.raisedSurface
            border.color: Theme.border

            TapHandler { onTapped: controller.open() }
            DragHandler {
                id: drag
                target: null
                xAxis.enabled: false
                property real lastY: 0
                onActiveChanged: {
                    if (active) { lastY = 0; controller.dragStarted(); }
                    else controller.dragEnded(centroid.velocity.y);
                }
                onTranslationChanged: {
                    controller.dragMoved(translation.y - lastY);
                    lastY = translation.y;
                }
            }

            Row {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 12

                Avatar {
                    anchors.verticalCenter: parent.verticalCenter
                    radius: 22
                    name: controller.title
                    base64Image: controller.avatarBase64
                    isGroup: controller.isGroup
                }
                Column {
                    id: texts
                    width: parent.width - 44 - 36 - 24
                    anchors.verticalCenter: parent.verticalCenter
                    Text {
                        objectName: "bannerTitle"
                        width: parent.width
                        text: BidiText.isolate(controller.title)
                        textFormat: Text.PlainText
                        color: Theme.text
                        font.bold: true
                        font.pixelSize: 15
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Text {
                        objectName: "bannerBody"
                        width: parent.width
                        text: BidiText.isolate(controller.body)
                        textFormat: Text.PlainText
                        color: Theme.secondaryText
                        font.pixelSize: 14
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        maximumLineCount: 2
                    }
                    // A replacement with another text cross-fades in.
                    property string key: controller.conversationId + "\n" + controller.body
                    onKeyChanged: fade.restart()
                    NumberAnimation on opacity { id: fade; from: 0.3; to: 1; duration: 200 }
                }
                IconButton {
                    objectName: "bannerClose"
                    width: 36
                    anchors.verticalCenter: parent.verticalCenter
                    iconName: "close"
                    iconSize: 20
                    tip: "Dispensar"
                    onClicked: controller.hide()
                }
            }
        }
    }
}
