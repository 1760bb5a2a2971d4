import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// One call-log entry: avatar letter, name (red when missed), direction mark, time and duration,
// and the call-back button.
Rectangle {
    id: row
    property var home
    required property string key
    required property string peerId
    required property string peerName
    required property string letter
    required property string mark
    required property string timeText
    required property bool missed
    required property bool isVideo
    required property int index
    readonly property bool activeRow: home.wide && home.state.selectedCallId === key
    objectName: "callRow-" + key
    implicitHeight: 72
    color: activeRow ? Qt.rgba(0.239, 0.545, 1, 0.15) : "transparent"

    readonly property var marks: ({ missed: ["call_received", "#FF5A5F"], received: ["call_received", "#34D399"],
                                    outgoingMissed: ["call_made", "#A3A3A3"], made: ["call_made", "#34D399"] })

    Rectangle {
        anchors.bottom: parent.bottom
        x: 72
        width: parent.width - 72
        height: 1
        color: Theme.divider
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        spacing: 12
        Rectangle {
            width: 52
            height: 52
            radius: 26
            color: Theme.raisedSurface
            Text { anchors.centerIn: parent; text: row.letter; color: "white"; font.pixelSize: 22; font.bold: true }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text {
                objectName: "callName"
                Layout.fillWidth: true
                text: BidiText.isolate(row.peerName)
                textFormat: Text.PlainText
                color: row.missed ? "#FF5A5F" : "white"
                font.pixelSize: 15
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            RowLayout {
                spacing: 6
                Icon { objectName: "callMark"; name: row.marks[row.mark][0]; color: row.marks[row.mark][1]; size: 16 }
                Text { objectName: "callTime"; text: row.timeText; color: Theme.secondaryText; font.pixelSize: 12 }
                LockGlyph { size: 11; color: "#34D399" }
            }
        }
        IconButton {
            objectName: "callBack"
            iconName: row.isVideo ? "videocam" : "call"
            iconColor: "#34D399"
            tip: "Retornar ligação"
            onClicked: row.home.startCall(row.peerId, row.home.callName(row.peerId, row.peerName), row.isVideo ? "video" : "voice")
        }
    }
    // Enter on the row: its details in the wide layout, else the call back.
    function activate() {
        if (row.home.wide) row.home.state.selectedCallId = row.key
        else row.home.startCall(row.peerId, row.home.callName(row.peerId, row.peerName), row.isVideo ? "video" : "voice")
    }
    TapHandler {
        enabled: row.home.wide
        onTapped: row.home.state.selectedCallId = row.key
    }
    FocusRing { radius: 0; anchors.margins: 1; visible: row.ListView.isCurrentItem && row.ListView.view.activeFocus }
}
