import QtQuick
import QtQuick.Controls

Page {
    objectName: "chatScreen"
    property string conversationKey
    property string conversationName
    property bool embedded: false
    property var closeCallback: null
    property var openTargetCallback: null
}
