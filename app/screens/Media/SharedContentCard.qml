import QtQuick

Item {
    property string conversationKey
    property string title
}
