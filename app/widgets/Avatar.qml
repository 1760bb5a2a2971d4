import QtQuick
import Qt5Compat.GraphicalEffects
import Brindamel.Theme
import Brindamel.Widgets

// A round avatar: the picture when one decodes, else the name's first letter (or the group
// icon) on the name's colour.
Item {
    id: avatar
    property string name
    property real radius: 20
    property string base64Image
    property bool isGroup: false
    // An icon of the icon set drawn in place of the letter (the saved-messages bookmark).
    property string icon
    property color backgroundColor: "transparent"
    property Component badge: null
    signal tapped()

    readonly property url pictureUrl: AvatarHelper.imageUrl(base64Image)
    readonly property bool hasPicture: picture.status === Image.Ready
    width: radius * 2
    height: radius * 2

    Rectangle {
        anchors.fill: parent
        radius: avatar.radius
        color: avatar.backgroundColor.a > 0 ? avatar.backgroundColor
             : avatar.isGroup ? "#2F74DB" : AppColors.avatarFor(avatar.name)

        Image {
            id: picture
            anchors.fill: parent
            asynchronous: true
            fillMode: Image.PreserveAspectCrop
            sourceSize: Qt.size(avatar.width, avatar.height)
            source: avatar.pictureUrl
            visible: avatar.hasPicture
            layer.enabled: avatar.hasPicture
            layer.effect: OpacityMask {
                maskSource: Rectangle { width: picture.width; height: picture.height; radius: avatar.radius }
            }
        }
        Text {
            anchors.centerIn: parent
            visible: !avatar.hasPicture && !avatar.isGroup && avatar.icon.length === 0
            text: AvatarHelper.letterFor(avatar.name)
            textFormat: Text.PlainText
            color: "white"
            font.bold: true
            font.pixelSize: Math.max(1, 0.9 * avatar.radius)
        }
        Icon {
            anchors.centerIn: parent
            visible: !avatar.hasPicture && (avatar.isGroup || avatar.icon.length > 0)
            name: avatar.icon.length > 0 ? avatar.icon : "group"
            color: "white"
            size: 1.2 * avatar.radius
        }
    }

    Loader {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        sourceComponent: avatar.badge
    }

    TapHandler { onTapped: avatar.tapped() }
}
