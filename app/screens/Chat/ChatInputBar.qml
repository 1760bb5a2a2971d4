import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The bottom bar of a chat that can send: reply or edit strip, the field and the send or mic
// button; while a voice note records, the held or locked recording bar takes its place.
Rectangle {
    id: bar
    required property var chat            // ChatViewModel
    readonly property var recorder: chat.recorder
    readonly property bool hasText: field.text.trim().length > 0
    property alias text: field.text
    color: Theme.surface
    implicitHeight: layout.implicitHeight + 16

    function focusField() { field.forceActiveFocus() }
    function formatDuration(seconds) {
        const s = Math.max(0, Math.floor(seconds))
        return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0")
    }
    function submit() {
        if (bar.chat.send(field.text)) field.text = ""
    }

    Connections {
        target: bar.chat
        function onComposeChanged() {
            if (bar.chat.editingMessageId.length > 0) field.text = bar.chat.editingText
        }
        function onFocusInputRequested() { field.forceActiveFocus() }
    }

    ColumnLayout {
        id: layout
        x: 8
        y: 8
        width: parent.width - 16
        spacing: 6

        // Reply or edit strip.
        RowLayout {
            visible: bar.chat.replyingToId.length > 0 || bar.chat.editingMessageId.length > 0
            Layout.fillWidth: true
            Rectangle { width: 3; Layout.fillHeight: true; color: Theme.accent }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    objectName: "composeTitle"
                    text: bar.chat.editingMessageId.length > 0 ? "Editando mensagem"
                                                               : BidiText.isolate(bar.chat.replyingSender)
                    textFormat: Text.PlainText
                    font.bold: true
                    font.pixelSize: 12
                    color: Theme.accent
                }
                Label {
                    Layout.fillWidth: true
                    text: BidiText.isolate(bar.chat.editingMessageId.length > 0 ? bar.chat.editingText
                                                                                : bar.chat.replyingText)
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: Theme.secondaryText
                }
            }
            ToolButton {
                text: "\u2715"
                onClicked: {
                    if (bar.chat.editingMessageId.length > 0) { bar.chat.cancelEdit(); field.text = "" }
                    else bar.chat.cancelReply()
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            // Recording, held or locked.
            RowLayout {
                visible: bar.recorder.isRecording
                Layout.fillWidth: true
                spacing: 10
                Rectangle {
                    width: 10; height: 10; radius: 5
                    color: Theme.danger
                    opacity: bar.recorder.pulsing ? pulse.value : 1
                    QtObject { id: pulse; property real value: 1 }
                    SequentialAnimation {
                        running: bar.recorder.pulsing
                        loops: Animation.Infinite
                        NumberAnimation { target: pulse; property: "value"; from: 1; to: 0.25; duration: 450 }
                        NumberAnimation { target: pulse; property: "value"; from: 0.25; to: 1; duration: 450 }
                    }
                }
                Label {
                    objectName: "recordTimer"
                    text: bar.formatDuration(bar.recorder.recordSeconds)
                    color: Theme.text
                    font.pixelSize: 14
                }
                Label {
                    visible: !bar.recorder.recordLocked
                    Layout.fillWidth: true
                    text: bar.recorder.cancelArmed ? "Solte para cancelar" : "\u2039 Deslize para cancelar"
                    color: bar.recorder.cancelArmed ? Theme.danger : Theme.secondaryText
                    horizontalAlignment: Text.AlignHCenter
                }
                Item { visible: bar.recorder.recordLocked; Layout.fillWidth: true }
                ToolButton {
                    objectName: "recordDelete"
                    visible: bar.recorder.recordLocked
                    text: "\u{1F5D1}"
                    onClicked: bar.recorder.cancelVoiceRecording()
                }
                ToolButton {
                    objectName: "recordPreview"
                    visible: bar.recorder.recordLocked && bar.recorder.recordPaused
                    text: bar.recorder.previewPlaying ? "\u25A0" : "\u25B6"
                    onClicked: bar.recorder.togglePreviewRecording()
                }
                ToolButton {
                    objectName: "recordPause"
                    visible: bar.recorder.recordLocked
                    text: bar.recorder.recordPaused ? "\u{1F3A4}" : "\u275A\u275A"
                    onClicked: bar.recorder.togglePauseRecording()
                }
            }

            ScrollView {
                visible: !bar.recorder.isRecording
                Layout.fillWidth: true
                Layout.maximumHeight: 140
                TextArea {
                    id: field
                    objectName: "messageField"
                    placeholderText: "Mensagem"
                    wrapMode: TextArea.Wrap
                    textFormat: TextEdit.PlainText
                    color: Theme.text
                    background: Rectangle { radius: 20; color: Theme.raisedSurface }
                    leftPadding: 14; rightPadding: 14; topPadding: 10; bottomPadding: 10
                    Keys.onPressed: (event) => {
                        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                && !(event.modifiers & Qt.ShiftModifier)) {
                            bar.submit()
                            event.accepted = true
                        }
                    }
                }
            }

            // Send, or the microphone: a 150 ms hold records held, a tap records locked.
            RoundButton {
                id: action
                objectName: bar.hasText || bar.chat.editingMessageId.length > 0 || bar.recorder.recordLocked
                            ? "sendButton" : "micButton"
                implicitWidth: 44
                implicitHeight: 44
                Material.background: bar.recorder.isRecording ? Theme.danger : Theme.accent
                text: bar.chat.editingMessageId.length > 0 ? "\u2713"
                    : (bar.hasText || bar.recorder.recordLocked) ? "\u27A4" : "\u{1F3A4}"
                property point pressPoint
                property bool holding: false
                onClicked: {
                    // The end of a hold is the release's, not a tap.
                    if (holding) { holding = false; return }
                    if (bar.recorder.recordLocked) bar.recorder.stopAndSendVoiceRecording()
                    else if (bar.hasText || bar.chat.editingMessageId.length > 0) bar.submit()
                    else bar.recorder.startVoiceRecording(true)
                }
                Timer {
                    id: holdTimer
                    interval: 150
                    onTriggered: {
                        if (action.pressed && !bar.hasText && !bar.recorder.isRecording) {
                            action.holding = true
                            bar.recorder.startVoiceRecording(false)
                        }
                    }
                }
                onPressed: { pressPoint = Qt.point(pressX, pressY); holding = false; holdTimer.restart() }
                onReleased: {
                    holdTimer.stop()
                    if (holding) bar.recorder.onRecordRelease()
                }
                onPressXChanged: if (holding) bar.recorder.onRecordDrag(Qt.point(pressX - pressPoint.x, pressY - pressPoint.y))
                onPressYChanged: if (holding) bar.recorder.onRecordDrag(Qt.point(pressX - pressPoint.x, pressY - pressPoint.y))
            }
        }
    }
}
