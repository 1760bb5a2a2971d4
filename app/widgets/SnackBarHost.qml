import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets

// Shows SnackBars' messages one after another at the bottom of the window. It sits above the
// account's views, so a message outlives an account switch.
Item {
    id: host
    property var queue: []
    property alias current: bar

    function _next() {
        if (bar.visible || queue.length === 0)
            return;
        const message = queue.shift();
        label.text = message.text;
        bar.kind = message.kind;
        timer.interval = message.durationMs;
        bar.visible = true;
        timer.restart();
    }

    Connections {
        target: SnackBars
        function onRequested(text, kind, durationMs) {
            host.queue.push({ text: text, kind: kind, durationMs: durationMs });
            host._next();
        }
    }

    Timer {
        id: timer
        onTriggered: { bar.visible = false; host._next(); }
    }

    Rectangle {
        id: bar
        objectName: "snackBar"
        property int kind: SnackBars.Neutral
        visible: false
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 16
        width: host.width >= Theme.snackBarFixedFrom ? Theme.snackBarWidth : host.width - 32
        height: label.implicitHeight + 28
        radius: 6
        color: kind === SnackBars.Success ? "#2E7D32" : kind === SnackBars.Failure ? Theme.danger : Theme.raisedSurface

        Text {
            id: label
            objectName: "snackBarText"
            anchors.fill: parent
            anchors.margins: 14
            color: Theme.text
            font.pixelSize: 14
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            verticalAlignment: Text.AlignVCenter
        }
    }
}
