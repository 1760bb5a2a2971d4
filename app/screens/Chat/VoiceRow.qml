import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Chat

// A voice note inside its bubble: play button, waveform with seeking, length and speed chip.
RowLayout {
    id: voice
    property var chat
    property string messageId
    property string senderName
    property string senderAvatar
    property int durationSeconds: 0
    property bool playing: false
    property bool selecting: false
    spacing: 10

    function formatDuration(seconds) {
        const s = Math.max(0, Math.floor(seconds))
        return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0")
    }

    Avatar {
        objectName: "voiceAvatar"
        name: voice.senderName
        radius: 20
        base64Image: voice.senderAvatar
        badge: Component {
            Rectangle {
                width: 18; height: 18; radius: 9
                color: Theme.accent
                border.color: "#232323"
                border.width: 1.5
                Icon { anchors.centerIn: parent; name: "mic"; size: 12; color: "white" }
            }
        }
    }

    RoundButton {
        objectName: "voicePlay"
        implicitWidth: 36
        implicitHeight: 36
        padding: 0
        contentItem: Icon { name: voice.playing ? "pause" : "play_arrow"; size: 24; color: "white" }
        Accessible.name: voice.playing ? "Pausar" : "Ouvir"
        Material.background: Theme.accent
        enabled: !voice.selecting
        onClicked: voice.chat.togglePlayVoice(voice.messageId)
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 2
        VoiceWaveform {
            Layout.fillWidth: true
            bars: { voice.chat.playback.waveformRevision; return voice.chat.waveformFor(voice.messageId) }
            progress: voice.playing ? voice.chat.playback.playbackProgress : -1
            seekEnabled: !voice.selecting
            onSeek: (fraction) => voice.chat.seekVoice(voice.messageId, fraction)
        }
        RowLayout {
            Label {
                text: voice.formatDuration(voice.durationSeconds > 0 ? voice.durationSeconds : 2)
                font.pixelSize: 11
                color: Theme.secondaryText
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "speedChip"
                readonly property real speed: voice.chat.playback.playbackSpeed
                text: speed > 1.75 ? "2×" : speed > 1.25 ? "1,5×" : "1×"
                color: speed > 1.01 ? Theme.accent : Qt.rgba(1, 1, 1, 0.5)
                font.pixelSize: 11
                TapHandler {
                    enabled: !voice.selecting
                    onTapped: voice.chat.cycleVoiceSpeed(voice.messageId)
                }
            }
        }
    }
}
