import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Chat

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

    // The attachment sheet and the camera; the chat screen opens them.
    signal attachRequested()
    signal cameraRequested()
    function focusField() { field.forceActiveFocus() }
    property alias input: inputState

    ChatInputState {
        id: inputState
        onFocusFieldRequested: field.forceActiveFocus()
    }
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
                Item {
                    objectName: "liveWaveform"
                    visible: bar.recorder.recordLocked
                    Layout.fillWidth: true
                    Layout.leftMargin: 12
                    height: 28
                    Row {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        Repeater {
                            model: inputState.liveBars(bar.recorder.recordLevels, parent.parent.width)
                            delegate: Item {
                                required property var modelData
                                width: 5
                                height: 28
                                Rectangle {
                                    anchors.centerIn: parent
                                    width: 3
                                    height: 24 * parent.modelData + 4
                                    radius: 2
                                    color: bar.recorder.recordPaused ? "#6B6B6B" : Theme.accent
                                }
                            }
                        }
                    }
                }
                Label {
                    visible: !bar.recorder.recordLocked
                    Layout.fillWidth: true
                    text: bar.recorder.cancelArmed ? "Solte para cancelar" : "\u2039 Deslize para cancelar"
                    color: bar.recorder.cancelArmed ? Theme.danger : Theme.secondaryText
                    horizontalAlignment: Text.AlignHCenter
                }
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

            ToolButton {
                objectName: "emojiToggle"
                visible: !bar.recorder.isRecording
                text: inputState.showEmojiPanel ? "\u2328" : "\u{1F642}"
                ToolTip.visible: hovered
                ToolTip.text: inputState.showEmojiPanel ? "Teclado" : "Emojis"
                onClicked: inputState.toggleEmojiKeyboard()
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

            ToolButton {
                objectName: "attachButton"
                visible: !bar.recorder.isRecording && bar.chat.editingMessageId.length === 0
                text: "\u{1F4CE}"
                ToolTip.visible: hovered
                ToolTip.text: "Anexar"
                onClicked: bar.attachRequested()
            }
            ToolButton {
                objectName: "cameraButton"
                visible: !bar.recorder.isRecording && bar.chat.editingMessageId.length === 0 && !bar.hasText
                text: "\u{1F4F7}"
                ToolTip.visible: hovered
                ToolTip.text: "Câmera"
                onClicked: bar.cameraRequested()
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
                // A finger lifted away from the button (dragged to cancel) ends the hold too.
                onCanceled: {
                    holdTimer.stop()
                    if (holding) { holding = false; bar.recorder.onRecordRelease() }
                }
                onPressXChanged: if (holding) bar.recorder.onRecordDrag(Qt.point(pressX - pressPoint.x, pressY - pressPoint.y))
                onPressYChanged: if (holding) bar.recorder.onRecordDrag(Qt.point(pressX - pressPoint.x, pressY - pressPoint.y))
            }
        }

        // The emoji panel: four category tabs, a backspace, and the category's grid.
        ColumnLayout {
            objectName: "emojiPanel"
            visible: inputState.showEmojiPanel && !bar.recorder.isRecording
            Layout.fillWidth: true
            Layout.preferredHeight: 250
            spacing: 0
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 42
                spacing: 0
                Repeater {
                    model: ["\u{1F642}", "\u270B", "\u{1F389}", "\u{1F43E}"]
                    delegate: Item {
                        required property int index
                        required property string modelData
                        Layout.fillWidth: true
                        Layout.preferredHeight: 42
                        Label {
                            anchors.centerIn: parent
                            text: parent.modelData
                            font.family: "Noto Color Emoji"
                            font.pixelSize: 20
                            opacity: inputState.emojiCategory === parent.index ? 1 : 0.5
                        }
                        Rectangle {
                            visible: inputState.emojiCategory === parent.index
                            anchors.bottom: parent.bottom
                            width: parent.width
                            height: 2.5
                            color: Theme.accent
                        }
                        TapHandler { onTapped: inputState.emojiCategory = parent.index }
                    }
                }
                ToolButton {
                    objectName: "emojiBackspace"
                    text: "\u232B"
                    ToolTip.visible: hovered
                    ToolTip.text: "Apagar"
                    onClicked: {
                        field.text = inputState.backspaceEmoji(field.text)
                        field.cursorPosition = field.text.length
                    }
                }
            }
            GridView {
                id: emojiGrid
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                readonly property int columns: Math.max(1, Math.ceil((width + 4) / 48))
                cellWidth: Math.min(48, width / columns)
                cellHeight: cellWidth
                model: inputState.emoji
                delegate: Item {
                    required property string modelData
                    width: emojiGrid.cellWidth
                    height: emojiGrid.cellHeight
                    Rectangle {
                        anchors.fill: parent
                        anchors.margins: 2
                        radius: 8
                        color: emojiTap.pressed ? Theme.raisedSurface : "transparent"
                    }
                    Label {
                        anchors.centerIn: parent
                        text: parent.modelData
                        font.family: "Noto Color Emoji"
                        font.pointSize: 18
                    }
                    TapHandler {
                        id: emojiTap
                        onTapped: {
                            const result = inputState.insertEmoji(field.text, field.selectionStart,
                                                                      field.selectionEnd, parent.modelData)
                            field.text = result.text
                            field.cursorPosition = result.cursor
                        }
                    }
                }
            }
        }
    }
}
