pragma Singleton
import QtQuick
import Brindamel.Widgets
import Brindamel.Calls.Widgets
import Brindamel.Screens.Calls

// The ways into the call pages, for the chat, contact, home and ring pages and the live bar.
// One call at a time: starting another while one is live asks first.
QtObject {
    id: routes

    // The values of the page being pushed; a field of an object that never changes, so that a
    // page made earlier does not see the next page's values.
    property var _box: ({ pending: null })
    function _take() {
        const values = _box.pending
        _box.pending = null
        return values
    }

    // Made on first use (see CallPages.qml).
    property QtObject _pages: null
    function _page(name) {
        if (!_pages) _pages = Qt.createComponent("CallPages.qml").createObject(routes)
        return _pages[name]
    }

    readonly property Component _switchDialog: Component { SwitchCallDialog {} }

    function _navigator(context) {
        return AppNavigatorKey.navigator
    }

    function _pushCall(navigator, values) {
        _box.pending = values
        LiveRoutes.open(navigator, "chamada", _page("callPage"))
    }

    // Asks "Sair da chamada atual?"; `proceed` runs only after "Trocar".
    function _askSwitch(navigator, proceed) {
        const dialog = _switchDialog.createObject(navigator)
        dialog.chosen.connect(function(switchCall) {
            dialog.destroy()
            if (switchCall) proceed()
        })
        dialog.open()
    }

    // An outgoing call to the person of a one-to-one conversation, whose key is that person's
    // account key; `type` is "voice" or "video".
    function start(context, conversationId, conversationName, type) {
        const navigator = _navigator(context)
        if (!navigator || conversationId.length === 0) return
        const place = function() {
            _pushCall(navigator, {
                conversationId: conversationId, conversationName: conversationName, peer: conversationId,
                isVideo: type === "video", incoming: false, autoAccept: false,
                callId: CallSession.newCallId(), reattach: false
            })
        }
        if (CallSession.hasLiveCall) {
            if (!CallSession.liveIsGroup && CallSession.activeKey === conversationId) {
                reopen(navigator)
                return
            }
            _askSwitch(navigator, function() {
                CallSession.hangupActiveCall()
                place()
            })
            return
        }
        place()
    }

    // The page of the running one-to-one call, opened or brought forward.
    function reopen(navigator) {
        const key = CallSession.activeKey
        const id = CallSession.callId
        if (!navigator || key.length === 0 || id.length === 0) return
        _pushCall(navigator, {
            conversationId: key, conversationName: CallSession.conversationName(key), peer: key,
            isVideo: false, incoming: false, autoAccept: false, callId: id, reattach: true
        })
    }

    // The ringing page of an incoming one-to-one call (the service's pending call).
    function ring(navigator, caller, callId, isVideo, autoAccept) {
        if (!navigator) return
        _pushCall(navigator, {
            conversationId: caller, conversationName: CallSession.conversationName(caller), peer: caller,
            isVideo: isVideo, incoming: true, autoAccept: autoAccept, callId: callId, reattach: false
        })
    }

    // The ringing page of the service's pending incoming call or group ring, if any.
    function showIncoming(navigator) {
        const id = CallSession.pendingCallId
        if (!navigator || id.length === 0) return
        if (CallSession.pendingGroupId.length > 0) {
            ringGroup(navigator, CallSession.pendingCaller, id, CallSession.pendingGroupId,
                      CallSession.pendingAutoAccept)
        } else {
            ring(navigator, CallSession.pendingCaller, id, CallSession.pendingIsVideo, CallSession.pendingAutoAccept)
        }
    }

    // The ringing page of a group ring.
    function ringGroup(navigator, caller, ringId, groupId, autoAccept) {
        if (!navigator) return
        _box.pending = { caller: caller, ringId: ringId, groupId: groupId, autoAccept: autoAccept }
        LiveRoutes.open(navigator, "chamada", _page("ringPage"))
    }

    property bool _joining: false

    // Into a group's voice room: opens it when it is already the live call, otherwise joins it
    // (asking first when another call is live). Single-flight.
    function join(context, groupId) {
        if (_joining) return
        const navigator = _navigator(context)
        if (!navigator) return
        _joining = true
        if (CallSession.isActiveGroup(groupId)) {
            _joining = false
            open(navigator)
            return
        }
        const enter = function() {
            CallSession.attachUi()
            CallSession.joinGroup(groupId, function(error) {
                _joining = false
                if (error === undefined) {
                    CallSession.detachUi()
                    return
                }
                if (error.length > 0) {
                    CallSession.detachUi()
                    SnackBars.show(error)
                    return
                }
                LiveRoutes.open(navigator, "sala", _page("roomPage"))
            })
        }
        if (CallSession.hasLiveCall) {
            // The flag stays set while the question is open, so a second tap asks nothing.
            const dialog = _switchDialog.createObject(navigator)
            dialog.chosen.connect(function(switchCall) {
                dialog.destroy()
                if (switchCall) enter(); else _joining = false
            })
            dialog.open()
            return
        }
        enter()
    }

    // The running room's page, opened or brought forward.
    function open(navigator) {
        if (!navigator || !CallSession.hasLiveCall) return
        if (!LiveRoutes.isOpen()) CallSession.attachUi()
        LiveRoutes.open(navigator, "sala", _page("roomPage"))
    }
}
