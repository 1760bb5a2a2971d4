import QtQuick
import Brindamel.Screens.Lock
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import Brindamel.Theme

// The gate in front of the account: its load error, the locked PIN pad, or the application.
Page {
    id: lock
    objectName: "lockScreen"
    // The security service of the root view.
    property QtObject security
    default property alias content: area.data
    readonly property alias viewModel: vm
    // The texts of buttons read as written, not in capitals.
    font.capitalization: Font.MixedCase
    background: Rectangle { color: Theme.windowBackground }

    LockViewModel {
        id: vm
        objectName: "lockViewModel"
        security: lock.security
        onRefused: shake.restart()
    }

    readonly property bool showError: vm.loadError.length > 0
    readonly property color stateColor: vm.unlocked ? "#34D399" : vm.error ? "#FF5A5F" : "#3D8BFF"

    Item {
        id: area
        objectName: "app"
        anchors.fill: parent
        visible: opacity > 0 && !lock.showError
        opacity: vm.locked ? 0 : 1
        scale: vm.locked ? 0.98 : 1
        Behavior on opacity { NumberAnimation { duration: 320; easing.type: vm.locked ? Easing.InCubic : Easing.OutCubic } }
        Behavior on scale { NumberAnimation { duration: 320; easing.type: Easing.OutCubic } }
    }

    Rectangle {
        id: lockedView
        objectName: "bloqueado"
        anchors.fill: parent
        color: "#151515"
        visible: opacity > 0 && !lock.showError
        opacity: vm.locked ? 1 : 0
        scale: vm.locked ? 1 : 0.98
        Behavior on opacity { NumberAnimation { duration: 320; easing.type: vm.locked ? Easing.OutCubic : Easing.InCubic } }
        Behavior on scale { NumberAnimation { duration: 320; easing.type: Easing.OutCubic } }
        focus: vm.locked && !lock.showError
        onVisibleChanged: if (visible) forceActiveFocus()
        Keys.onPressed: (event) => { event.accepted = vm.handleKey(event.key, event.text) }

        readonly property bool sideBySide: height < 560 && width > height

        Flickable {
            anchors.fill: parent
            contentWidth: width
            contentHeight: Math.max(height, layout.implicitHeight + 24)
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            GridLayout {
                id: layout
                width: parent.width
                height: Math.max(implicitHeight, lockedView.height - 24)
                y: 12
                columns: lockedView.sideBySide ? 5 : 1
                rowSpacing: 0
                columnSpacing: 0

                Item { Layout.fillWidth: true; Layout.fillHeight: true; Layout.preferredHeight: 2; Layout.preferredWidth: 1 }
                ColumnLayout {
                    id: statusColumn
                    Layout.alignment: Qt.AlignHCenter | Qt.AlignVCenter
                    spacing: 14
                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        width: 72; height: 72; radius: 36
                        color: Qt.rgba(lock.stateColor.r, lock.stateColor.g, lock.stateColor.b, 0.12)
                        Behavior on color { ColorAnimation { duration: 260 } }
                        Padlock {
                            objectName: "lockGlyph"
                            anchors.centerIn: parent
                            color: lock.stateColor
                            open: vm.unlocked
                        }
                    }
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Brindamel bloqueado"
                        color: Theme.text
                        font.pixelSize: 20
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "lockStatus"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 320
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: vm.statusText
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: vm.statusRed ? "#FF5A5F" : "#A3A3A3"
                    }
                    Row {
                        id: dots
                        objectName: "pinDots"
                        Layout.alignment: Qt.AlignHCenter
                        Layout.topMargin: 8
                        property real shakeProgress: 1
                        transform: Translate {
                            x: (1 - dots.shakeProgress) * 12 * Math.sin(6 * Math.PI * dots.shakeProgress)
                        }
                        opacity: 1 - 0.55 * pulseValue
                        property real pulseValue: 0
                        SequentialAnimation on pulseValue {
                            running: vm.checking
                            loops: Animation.Infinite
                            NumberAnimation { from: 0; to: 1; duration: 700 }
                            NumberAnimation { from: 1; to: 0; duration: 700 }
                            onRunningChanged: if (!running) dots.pulseValue = 0
                        }
                        NumberAnimation { id: shake; target: dots; property: "shakeProgress"; from: 0; to: 1; duration: 420 }
                        Repeater {
                            model: vm.dotCount
                            Item {
                                width: 34; height: 16
                                readonly property bool filled: vm.unlocked || index < vm.enteredCount
                                Rectangle {
                                    anchors.centerIn: parent
                                    width: 16; height: 16; radius: 8
                                    color: parent.filled ? lock.stateColor : "transparent"
                                    border.width: parent.filled ? 0 : 2
                                    border.color: vm.error ? "#FF5A5F" : "#6B6B6B"
                                    scale: parent.filled ? 1 : 0.72
                                    Behavior on scale { NumberAnimation { duration: 180; easing.type: Easing.OutBack } }
                                    Behavior on color { ColorAnimation { duration: 180 } }
                                }
                            }
                        }
                    }
                }
                Item { Layout.fillWidth: true; Layout.fillHeight: true; Layout.preferredHeight: 3; Layout.preferredWidth: 1 }
                GridLayout {
                    id: pad
                    objectName: "pinPad"
                    Layout.alignment: Qt.AlignHCenter | Qt.AlignVCenter
                    Layout.maximumWidth: 300
                    columns: 3
                    rowSpacing: 16
                    columnSpacing: (300 - 3 * 72) / 2
                    opacity: vm.lockedOut ? 0.4 : 1
                    Behavior on opacity { NumberAnimation { duration: 200 } }
                    Repeater {
                        model: 9
                        PinKey {
                            objectName: "pinKey" + (index + 1)
                            label: String(index + 1)
                            tappable: vm.inputEnabled
                            onTapped: vm.pressDigit(index + 1)
                        }
                    }
                    Item {
                        implicitWidth: 72; implicitHeight: 72
                        PinKey {
                            objectName: "unlockKey"
                            anchors.fill: parent
                            visible: vm.showUnlockKey
                            glyph: "arrow_forward"
                            tooltip: "Desbloquear"
                            primary: vm.unlockKeyReady
                            tappable: vm.unlockKeyReady
                            onTapped: vm.verify()
                        }
                    }
                    PinKey {
                        objectName: "pinKey0"
                        label: "0"
                        tappable: vm.inputEnabled
                        onTapped: vm.pressDigit(0)
                    }
                    PinKey {
                        objectName: "deleteKey"
                        glyph: "backspace"
                        tooltip: "Apagar (segure para limpar)"
                        subtle: true
                        tappable: vm.inputEnabled && vm.enteredCount > 0
                        longPressable: vm.inputEnabled
                        onTapped: vm.pressDelete()
                        onLongPressed: vm.clearAll()
                    }
                }
                Item { Layout.fillWidth: true; Layout.fillHeight: true; Layout.preferredHeight: 2; Layout.preferredWidth: 1 }
            }
        }
    }

    Rectangle {
        objectName: "loadErrorView"
        anchors.fill: parent
        color: "#151515"
        visible: lock.showError
        ColumnLayout {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 520)
            spacing: 14
            Shape {
                objectName: "loadErrorShield"
                Layout.alignment: Qt.AlignHCenter
                width: 40; height: 48
                ShapePath {
                    fillColor: "#FF5A5F"
                    strokeWidth: -1
                    startX: 20; startY: 0
                    PathLine { x: 40; y: 8 }
                    PathLine { x: 40; y: 24 }
                    PathQuad { x: 20; y: 48; controlX: 40; controlY: 40 }
                    PathQuad { x: 0; y: 24; controlX: 0; controlY: 40 }
                    PathLine { x: 0; y: 8 }
                    PathLine { x: 20; y: 0 }
                }
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Não foi possível abrir sua conta"
                color: Theme.text
                font.pixelSize: 20
                font.weight: Font.DemiBold
            }
            TextEdit {
                objectName: "loadErrorText"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
                text: vm.loadError
                color: "#A3A3A3"
                font.pixelSize: 14
            }
        }
    }
}
