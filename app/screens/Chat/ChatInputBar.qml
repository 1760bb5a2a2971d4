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

    // While the microphone is held: the lock hint above it, rising with the finger (62 px over
    // the button's bottom at rest, up to 86 px), faded while a release would cancel.
    Rectangle {
        id: lockHint
        objectName: "lockHint"
        visible: action.held
        z: 2
        width: 40
        height: 68
        radius: 20
        color: Theme.raisedSurface
        border.color: Theme.border
        readonly property real lift: 62 - 0.4 * Math.max(-60, Math.min(0, bar.recorder.recordDragOffset.y))
        x: layout.x + mainRow.x + action.x + (action.width - width) / 2
        y: layout.y + mainRow.y + action.y + action.height - lift - height
        opacity: bar.recorder.cancelArmed ? 0.3 : 1
        Behavior on opacity { NumberAnimation { duration: 120 } }
        Column {
            anchors.centerIn: parent
            spacing: 2
            Icon { name: "lock"; size: 20; color: Theme.secondaryText }
            Icon { name: "keyboard_arrow_up"; size: 20; color: Theme.secondaryText }
        }
    }

    ColumnLayout {
        id: layout
        x: 8
        y: 8
        width: parent.width - 16
        spacing: 6

        // Reply or edit strip; editing wins when both are set.
        RowLayout {
            id: compose
            objectName: "composeBanner"
            readonly property bool editing: bar.chat.editingMessageId.length > 0
            readonly property color tint: editing ? Theme.accent : AppColors.senderFor(bar.chat.replyingSenderId)
            visible: bar.chat.replyingToId.length > 0 || editing
            Layout.fillWidth: true
            spacing: 8
            Rectangle { objectName: "composeStripe"; width: 3; Layout.fillHeight: true; radius: 1.5; color: compose.tint }
            Icon { name: compose.editing ? "edit" : "reply"; size: 20; color: compose.tint }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 0
                Label {
                    objectName: "composeTitle"
                    Layout.fillWidth: true
                    text: compose.editing ? "Editando mensagem" : BidiText.isolate(bar.chat.replyingTitle)
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.bold: true
                    font.pixelSize: 12
                    color: compose.tint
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
            IconButton {
                objectName: "composeCancel"
                iconName: "close"
                iconSize: 20
                tip: "Cancelar"
                onClicked: {
                    if (bar.chat.editingMessageId.length > 0) { bar.chat.cancelEdit(); field.text = "" }
                    else bar.chat.cancelReply()
                }
            }
        }

        RowLayout {
            id: mainRow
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
                Item {
                    visible: !bar.recorder.recordLocked
                    Layout.fillWidth: true
                    implicitHeight: 46
                    clip: true
                    Label {
                        objectName: "slideHint"
                        anchors.verticalCenter: parent.verticalCenter
                        // Follows the finger leftwards, by at most 96 px.
                        x: (parent.width - width) / 2
                           + 0.6 * Math.max(-160, Math.min(0, bar.recorder.recordDragOffset.x))
                        text: bar.recorder.cancelArmed ? "Solte para cancelar" : "\u2039  Deslize para cancelar"
                        color: bar.recorder.cancelArmed ? Theme.danger : Theme.secondaryText
                        font.weight: bar.recorder.cancelArmed ? Font.DemiBold : Font.Normal
                    }
                }
                IconButton {
                    objectName: "recordDelete"
                    visible: bar.recorder.recordLocked
                    iconName: "delete"
                    iconColor: Theme.danger
                    tip: "Apagar gravação"
                    onClicked: bar.recorder.cancelVoiceRecording()
                }
                IconButton {
                    objectName: "recordPreview"
                    visible: bar.recorder.recordLocked && bar.recorder.recordPaused
                    iconName: bar.recorder.previewPlaying ? "stop" : "play_arrow"
                    tip: bar.recorder.previewPlaying ? "Parar" : "Ouvir antes de enviar"
                    onClicked: bar.recorder.togglePreviewRecording()
                }
                IconButton {
                    objectName: "recordPause"
                    visible: bar.recorder.recordLocked
                    iconName: bar.recorder.recordPaused ? "mic" : "pause"
                    iconColor: bar.recorder.recordPaused ? Theme.danger : Theme.text
                    tip: bar.recorder.recordPaused ? "Continuar gravando" : "Pausar"
                    onClicked: bar.recorder.togglePauseRecording()
                }
            }

            IconButton {
                objectName: "emojiToggle"
                visible: !bar.recorder.isRecording
                iconName: inputState.showEmojiPanel ? "keyboard" : "emoji_emotions"
                iconColor: inputState.showEmojiPanel ? Theme.accent : "#A3A3A3"
                tip: inputState.showEmojiPanel ? "Teclado" : "Emojis"
                // The panel takes the focus from the field, so a tap on the field hides it again.
                onClicked: { if (!inputState.showEmojiPanel) bar.forceActiveFocus(); inputState.toggleEmojiKeyboard() }
            }

            ScrollView {
                visible: !bar.recorder.isRecording
                Layout.fillWidth: true
                Layout.maximumHeight: 140
                TextArea {
                    id: field
                    objectName: "messageField"
                    placeholderText: bar.chat.editingMessageId.length > 0 ? "Editar mensagem" : "Mensagem"
                    wrapMode: TextArea.Wrap
                    textFormat: TextEdit.PlainText
                    color: Theme.text
                    background: Rectangle { radius: 20; color: Theme.raisedSurface }
                    leftPadding: 14; rightPadding: 14; topPadding: 10; bottomPadding: 10
                    // Typing goes back to the keyboard: the field taking the focus hides the panel.
                    onActiveFocusChanged: if (activeFocus && inputState.showEmojiPanel) inputState.hideEmojiPanel()
                    Keys.onPressed: (event) => {
                        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                                && !(event.modifiers & Qt.ShiftModifier)) {
                            bar.submit()
                            event.accepted = true
                        } else if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
                            // Tab moves on to the buttons, as everywhere else, instead of typing
                            // a tab character into the message.
                            const forward = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier)
                            const next = field.nextItemInFocusChain(forward)
                            if (next) next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                            event.accepted = true
                        }
                    }
                }
            }

            IconButton {
                objectName: "attachButton"
                visible: !bar.recorder.isRecording && bar.chat.editingMessageId.length === 0
                iconName: "attach_file"
                iconColor: "#A3A3A3"
                tip: "Anexar"
                onClicked: bar.attachRequested()
            }
            IconButton {
                objectName: "cameraButton"
                visible: !bar.recorder.isRecording && bar.chat.editingMessageId.length === 0 && !bar.hasText
                iconName: "photo_camera"
                iconColor: "#A3A3A3"
                tip: "Câmera"
                onClicked: bar.cameraRequested()
            }

            // Send, or the microphone: a 150 ms hold records held, a tap records locked.
            RoundButton {
                id: action
                objectName: bar.hasText || bar.chat.editingMessageId.length > 0 || bar.recorder.recordLocked
                            ? "sendButton" : "micButton"
                readonly property bool held: bar.recorder.isRecording && !bar.recorder.recordLocked
                readonly property bool isMic: objectName === "micButton"
                implicitWidth: 44
                implicitHeight: 44
                // Dark grey while a release would cancel, red while held, blue otherwise. The fade
                // runs on a plain property: an animation of the attached colour itself ends black.
                property color fill: bar.recorder.cancelArmed ? "#6B6B6B" : held ? Theme.danger : Theme.accent
                Behavior on fill { ColorAnimation { duration: 120 } }
                Material.background: fill
                // Held, the microphone grows; only what is drawn grows, never the button itself, so
                // the finger's offsets (cancel and lock distances) are measured as at rest.
                property real visualScale: held ? 1.35 : 1
                Behavior on visualScale { NumberAnimation { duration: 140; easing.type: Easing.OutBack; easing.overshoot: 1.2 } }
                z: held ? 1 : 0
                Binding { target: action.background; property: "scale"; value: action.visualScale }
                contentItem: Icon {
                    name: bar.chat.editingMessageId.length > 0 ? "check"
                        : (bar.hasText || bar.recorder.recordLocked) ? "send" : "mic"
                    color: "white"
                    size: 22
                    scale: action.visualScale
                }
                Accessible.name: isMic ? "Gravar mensagem de voz" : "Enviar"
                ToolTip.visible: isMic && hovered && !held && visible
                ToolTip.timeout: 5000
                ToolTip.text: "Gravar mensagem de voz"
                ToolTip.delay: 600
                FocusRing { radius: height / 2 }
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
                    model: ["sentiment_satisfied", "back_hand", "celebration", "pets"]
                    delegate: Item {
                        required property int index
                        required property string modelData
                        Layout.fillWidth: true
                        Layout.preferredHeight: 42
                        Icon {
                            anchors.centerIn: parent
                            name: parent.modelData
                            size: 20
                            color: inputState.emojiCategory === parent.index ? Theme.accent : "#A3A3A3"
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
                IconButton {
                    objectName: "emojiBackspace"
                    iconName: "backspace"
                    iconColor: "#A3A3A3"
                    tip: "Apagar"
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
