pragma Singleton
import QtQuick
import Brindamel.Widgets

// Starts an outgoing call: the call page under the "chamada" route with a new call id.
QtObject {
    id: routes
    property var _next: ({})
    property int _counter: 0
    readonly property Component _page: Component {
        CallScreen {
            // A snapshot, not bindings: a later call must not rename an open page.
            Component.onCompleted: {
                conversationKey = routes._next.key
                conversationName = routes._next.name
                callType = routes._next.type
                callId = routes._next.callId
            }
        }
    }

    function start(context, conversationKey, conversationName, type) {
        const navigator = AppNavigatorKey.navigator
        if (!navigator) return
        _counter += 1
        _next = { key: conversationKey, name: conversationName, type: type || "voice",
                  callId: "call" + Date.now().toString(36) + _counter }
        LiveRoutes.open(navigator, "chamada", _page)
    }
}
