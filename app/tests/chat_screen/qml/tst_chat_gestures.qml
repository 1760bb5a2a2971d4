import QtQuick
import QtTest
import Brindamel.Screens.Chat

// The chat's gestures as a finger makes them: the microphone held or tapped, the held recording
// dragged left to cancel or up to lock, a bubble swiped to reply or long-pressed.
Item {
    id: root
    width: 600
    height: 500

    ChatViewModel {
        id: chatVm
        source: fakeSource
        conversationKey: "ana"
    }

    ChatInputBar {
        id: bar
        chat: chatVm
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }

    ListView {
        id: list
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: 200
        model: chatVm.messages
        interactive: false
        delegate: MessageBubble {
            chat: chatVm
            onLongPressed: (id) => bubbleEvents.longPresses.push(id)
            onSwipedToReply: (id) => bubbleEvents.replies.push(id)
        }
    }
    QtObject {
        id: bubbleEvents
        property var longPresses: []
        property var replies: []
    }

    TestCase {
        name: "ChatGestures"
        when: windowShown

        function findNamed(item, name) {
            if (item.objectName === name && item.visible) return item
            for (let i = 0; i < item.children.length; ++i) {
                const found = findNamed(item.children[i], name)
                if (found) return found
            }
            return null
        }
        function mic() {
            const button = findNamed(bar, "micButton")
            verify(button !== null, "the microphone is shown")
            return button
        }
        function stopRecording() {
            if (chatVm.recorder.isRecording) chatVm.recorder.cancelVoiceRecording()
            tryCompare(chatVm.recorder, "isRecording", false)
        }
        function init() {
            stopRecording()
            bubbleEvents.longPresses = []
            bubbleEvents.replies = []
        }
        function cleanup() { stopRecording() }

        function test_micHoldAndTap_data() {
            return [
                {tag: "a tap records hands-free", holdMs: 0, recording: true, locked: true},
                {tag: "held 100 ms is still a tap", holdMs: 100, recording: true, locked: true},
                {tag: "held 200 ms records while held", holdMs: 200, recording: true, locked: false},
            ]
        }
        function test_micHoldAndTap(data) {
            const button = mic()
            if (data.holdMs === 0) {
                mouseClick(button)
            } else {
                mousePress(button)
                wait(data.holdMs)
                if (!data.locked) {
                    // Held: recording while the finger stays down.
                    tryCompare(chatVm.recorder, "isRecording", true)
                    compare(chatVm.recorder.recordLocked, false)
                }
                mouseRelease(button)
            }
            if (data.locked) {
                tryCompare(chatVm.recorder, "isRecording", data.recording)
                compare(chatVm.recorder.recordLocked, true)
            } else {
                // Released after a hold: the recording ends (too short to send here).
                tryCompare(chatVm.recorder, "isRecording", false)
            }
        }

        function test_heldRecordingDrags_data() {
            return [
                {tag: "left 110 px is not yet a cancel", dx: -110, dy: 0, armed: false, locked: false},
                {tag: "left 111 px arms the cancel", dx: -111, dy: 0, armed: true, locked: false},
                {tag: "up 80 px does not lock", dx: 0, dy: -80, armed: false, locked: false},
                {tag: "up 81 px locks", dx: 0, dy: -81, armed: false, locked: true},
            ]
        }
        function test_heldRecordingDrags(data) {
            const button = mic()
            const x = button.width / 2
            const y = button.height / 2
            mousePress(button, x, y)
            wait(200)
            tryCompare(chatVm.recorder, "isRecording", true)
            // In steps, as a finger moves.
            for (let step = 1; step <= 10; ++step) {
                mouseMove(button, x + data.dx * step / 10, y + data.dy * step / 10, -1, Qt.LeftButton)
                wait(5)
            }
            compare(chatVm.recorder.cancelArmed, data.armed)
            compare(chatVm.recorder.recordLocked, data.locked)
            mouseRelease(button, x + data.dx, y + data.dy)
            if (data.locked) {
                // Locked: the finger lifted, the recording goes on.
                compare(chatVm.recorder.isRecording, true)
            } else {
                tryCompare(chatVm.recorder, "isRecording", false)
            }
        }

        // Held, the microphone is drawn 1.35 times its size in red with the lock hint above it,
        // and dark grey once a release would cancel; the button itself keeps its size.
        function test_heldMicrophoneLook() {
            const button = mic()
            const restWidth = button.width
            const x = button.width / 2
            const y = button.height / 2
            compare(button.background.scale, 1)
            mousePress(button, x, y)
            tryCompare(chatVm.recorder, "isRecording", true)
            tryCompare(button.background, "scale", 1.35)
            compare(button.contentItem.scale, 1.35)
            compare(button.width, restWidth)
            tryVerify(() => Qt.colorEqual(button.background.color, "#FF5A5F"))
            const hint = findNamed(bar, "lockHint")
            verify(hint !== null, "the lock hint is shown while held")
            const hintBottom = hint.mapToItem(bar, 0, hint.height).y
            const buttonBottom = button.mapToItem(bar, 0, button.height).y
            fuzzyCompare(buttonBottom - hintBottom, 62, 0.5)
            const drawnTop = button.background.mapToItem(bar, 0, 0).y
            verify(hintBottom < drawnTop, "the hint stands clear of the enlarged microphone")
            for (let step = 1; step <= 10; ++step) {
                mouseMove(button, x - 12 * step, y, -1, Qt.LeftButton)
                wait(5)
            }
            compare(chatVm.recorder.cancelArmed, true)
            tryVerify(() => Qt.colorEqual(button.background.color, "#6B6B6B"))
            tryCompare(hint, "opacity", 0.3)
            compare(button.background.scale, 1.35)
            mouseRelease(button, x - 120, y)
            tryCompare(chatVm.recorder, "isRecording", false)
            tryCompare(button.background, "scale", 1)
        }

        function bubble() {
            tryVerify(() => list.count === 1)
            const item = list.itemAtIndex(0)
            verify(item !== null)
            return item
        }

        // Rightward drags; the bubble follows at 0.85 of the finger, so a finger at 71 px has
        // moved it 60 px and one at 47 px, 40 px.
        function test_swipeToReply_data() {
            return [
                {tag: "60 px then back to 40 px fires", path: [20, 40, 60, 71, 60, 47], fires: true},
                {tag: "50 px released does not fire", path: [20, 40, 59], fires: false},
                {tag: "60 px released fires", path: [20, 40, 60, 71], fires: true},
                {tag: "60 px then back under 37.8 px does not fire", path: [20, 40, 60, 71, 50, 40], fires: false},
            ]
        }
        function test_swipeToReply(data) {
            const item = bubble()
            const x = 40
            const y = item.height / 2
            mousePress(item, x, y)
            for (let i = 0; i < data.path.length; ++i) {
                mouseMove(item, x + data.path[i], y, -1, Qt.LeftButton)
                wait(10)
            }
            mouseRelease(item, x + data.path[data.path.length - 1], y)
            wait(50)
            compare(bubbleEvents.replies.length, data.fires ? 1 : 0)
            if (data.fires) compare(bubbleEvents.replies[0], "a1")
            compare(bubbleEvents.longPresses.length, 0)
        }

        function test_longPress_data() {
            return [
                {tag: "about half a second selects", holdMs: 650, selects: true},
                {tag: "a short press does not", holdMs: 200, selects: false},
            ]
        }
        function test_longPress(data) {
            const item = bubble()
            mousePress(item, 40, item.height / 2)
            wait(data.holdMs)
            mouseRelease(item, 40, item.height / 2)
            wait(50)
            compare(bubbleEvents.longPresses.length, data.selects ? 1 : 0)
            compare(bubbleEvents.replies.length, 0)
        }
    }
}
