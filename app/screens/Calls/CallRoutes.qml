pragma Singleton
import QtQuick

QtObject {
    function start(context, conversationKey, conversationName, type) {}
}
