import QtQuick
import Brindamel.Widgets
import Brindamel.Screens.Calls

// The call pages as the routes push them. Kept apart from the routes and made on first use:
// the pages call the routes, so the routes must not name the pages' types.
QtObject {
    readonly property Component callPage: Component {
        CallScreen {
            readonly property var values: CallRoutes._take()
            conversationId: values.conversationId
            conversationName: values.conversationName
            peer: values.peer
            isVideo: values.isVideo
            incoming: values.incoming
            autoAccept: values.autoAccept
            callId: values.callId
            reattach: values.reattach
        }
    }
    readonly property Component ringPage: Component {
        GroupRingScreen {
            readonly property var values: CallRoutes._take()
            caller: values.caller
            ringId: values.ringId
            groupId: values.groupId
            autoAccept: values.autoAccept
            // After the frame the ring page leaves in, from whatever the root navigator is then.
            onEnterRoom: function(groupId) {
                Qt.callLater(function() {
                    if (AppNavigatorKey.navigator) CallRoutes.join(AppNavigatorKey.navigator, groupId)
                })
            }
        }
    }
    readonly property Component roomPage: Component { VoiceRoomScreen {} }
}
