import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Calls.Widgets

// The people of a call: one large tile for a one-to-one call, a grid for a room, or the shared
// screen with everyone in a strip.
Item {
    id: stage
    // The MeshCall to show.
    property QtObject call: null
    // The other person's name (one-to-one pages only).
    property string title
    // The user's own tile says "Você" but draws the initial and colour of the user's own name.
    property string ownName: CurrentAccount.username
    readonly property alias model: stageModel
    readonly property alias layout: stageModel.layout

    CallStageModel {
        id: stageModel
        call: stage.call
        width: stage.width
        height: stage.height
    }
    CallHandle {
        id: callHandle
        call: stage.call
    }

    function openQuality(deviceId, source) {
        qualitySheet.active = true
        qualitySheet.item.sheet.open(deviceId, source)
    }

    // --- One-to-one ---
    Item {
        id: direct
        objectName: "directLayout"
        anchors.fill: parent
        visible: stageModel.layout === CallStageModel.Direct

        AvatarFill {
            anchors.fill: parent
            visible: stageModel.directRow < 0
            name: stage.title
            subtitle: stageModel.callConnecting ? "Conectando…" : "Aguardando…"
            compact: false
        }
        Repeater {
            model: direct.visible ? stageModel : null
            delegate: CallTile {
                name: model.isMe ? "Você" : model.name
                avatarName: model.isMe && stage.ownName.length > 0 ? stage.ownName : model.name
                hasVideo: model.hasVideo
                renderer: model.renderer
                mirrored: model.mirrored
                liveMic: model.liveMic
                radio: model.radio
                speaking: model.speaking
                connecting: model.connecting
                readonly property bool isPip: model.isMe
                visible: direct.visible && (model.isMe ? stageModel.ownCamera : index === stageModel.directRow)
                x: isPip ? direct.width - 12 - 110 : 0
                y: isPip ? 12 : 0
                z: isPip ? 1 : 0
                width: isPip ? 110 : direct.width
                height: isPip ? 160 : direct.height
                fill: !isPip
                cover: isPip
                hasQualityAction: !model.isMe && model.hasVideo
                onQualityRequested: stage.openQuality(model.deviceId, 0)
            }
        }
    }

    // --- Grid ---
    Item {
        id: grid
        objectName: "gridLayout"
        anchors.fill: parent
        visible: stageModel.layout === CallStageModel.Grid
        Repeater {
            model: grid.visible ? stageModel : null
            delegate: CallTile {
                objectName: "gridTile"
                name: model.isMe ? "Você" : model.name
                avatarName: model.isMe && stage.ownName.length > 0 ? stage.ownName : model.name
                hasVideo: model.hasVideo
                renderer: model.renderer
                mirrored: model.mirrored
                liveMic: model.liveMic
                radio: model.radio
                speaking: model.speaking
                connecting: model.connecting
                readonly property int cols: stageModel.columns
                readonly property int rowIndex: Math.floor(index / cols)
                readonly property int inRow: Math.min(cols, stageModel.count - rowIndex * cols)
                readonly property real rowWidth: inRow * stageModel.tileWidth + (inRow - 1) * 6
                x: (grid.width - rowWidth) / 2 + (index % cols) * (stageModel.tileWidth + 6)
                y: 6 + rowIndex * (stageModel.tileHeight + 6)
                width: stageModel.tileWidth
                height: stageModel.tileHeight
                fill: false
                hasQualityAction: !model.isMe && model.hasVideo
                onQualityRequested: stage.openQuality(model.deviceId, 0)
            }
        }
    }

    // --- Spotlight ---
    Item {
        id: spotlight
        objectName: "spotlightLayout"
        anchors.fill: parent
        visible: stageModel.layout === CallStageModel.Spotlight
        readonly property bool side: stageModel.stripOnRight

        Rectangle {
            id: mainView
            color: "black"
            x: 0
            y: 0
            width: spotlight.side ? parent.width - 200 : parent.width
            height: spotlight.side ? parent.height : parent.height - 104
            CallVideo {
                id: screenOutput
                objectName: "spotlightScreen"
                anchors.fill: parent
                fillMode: CallVideo.PreserveAspectFit
            }
            function bindSharer() {
                if (stageModel.sharerRenderer)
                    CallSession.bindSurface(stageModel.sharerRenderer, screenOutput)
            }
            Connections {
                target: stageModel
                function onLayoutChanged() { mainView.bindSharer() }
            }
            // A stage made while a share runs has had its layout before this view existed.
            Component.onCompleted: bindSharer()
            MouseArea {
                anchors.fill: parent
                onPressAndHold: stage.openQuality(stageModel.sharerId, 1)
            }
            CallLabel {
                anchors.left: parent.left
                anchors.bottom: parent.bottom
                anchors.margins: 8
                text: "Tela de " + stageModel.sharerName
                trailingIcon: "quality"
                onTapped: stage.openQuality(stageModel.sharerId, 1)
            }
        }
        ListView {
            id: strip
            x: spotlight.side ? parent.width - 200 + 6 : 6
            y: spotlight.side ? 6 : parent.height - 104 + 6
            width: spotlight.side ? 200 - 12 : parent.width - 12
            height: spotlight.side ? parent.height - 12 : 104 - 12
            orientation: spotlight.side ? ListView.Vertical : ListView.Horizontal
            spacing: 6
            clip: true
            model: spotlight.visible ? stageModel : null
            delegate: CallTile {
                name: model.isMe ? "Você" : model.name
                avatarName: model.isMe && stage.ownName.length > 0 ? stage.ownName : model.name
                hasVideo: model.hasVideo
                renderer: model.renderer
                mirrored: model.mirrored
                liveMic: model.liveMic
                radio: model.radio
                speaking: model.speaking
                connecting: model.connecting
                width: spotlight.side ? strip.width : strip.height * 4 / 3
                height: spotlight.side ? strip.width / 1.6 : strip.height
                fill: false
                hasQualityAction: !model.isMe && model.hasVideo
                onQualityRequested: stage.openQuality(model.deviceId, 0)
            }
        }
    }

    // --- The user shares the screen ---
    Rectangle {
        objectName: "sharingBanner"
        visible: stageModel.sharing
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 8
        z: 2
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.7)
        width: bannerRow.implicitWidth + 16
        height: bannerRow.implicitHeight + 8
        Row {
            id: bannerRow
            anchors.centerIn: parent
            spacing: 8
            CallIcon { role: "screen"; size: 16; color: "#34D399"; anchors.verticalCenter: parent.verticalCenter }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Você está compartilhando a tela"
                color: "white"
                font.pointSize: 13
            }
            Button {
                flat: true
                text: "Parar"
                onClicked: callHandle.stopScreenShare()
            }
        }
    }

    // Made on its first use: most calls never open it.
    Loader {
        id: qualitySheet
        active: false
        sourceComponent: Item {
            property alias sheet: sheet
            ReceiveQualitySheet {
                id: sheet
                handle: callHandle
            }
        }
    }
}
