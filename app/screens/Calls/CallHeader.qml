import QtQuick
import QtQuick.Controls
import Brindamel.Calls.Widgets

// The top of a call page: the encryption line, the title and the status.
Item {
    id: header
    property string title
    property string status
    property bool live: false
    property bool canMinimise: false
    signal minimise()
    implicitHeight: column.implicitHeight + 32
    height: implicitHeight

    ToolButton {
        objectName: "minimiseButton"
        visible: header.canMinimise
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.margins: 8
        contentItem: CallIcon { role: "minimise"; size: 22; color: "white" }
        ToolTip.visible: hovered
        ToolTip.text: "Minimizar"
        onClicked: header.minimise()
    }

    Column {
        id: column
        anchors.top: parent.top
        anchors.topMargin: 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width - 120
        spacing: 6
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            CallIcon { role: "lock"; size: 12; color: "#34D399"; anchors.verticalCenter: parent.verticalCenter }
            Text { text: "Cifrada de ponta a ponta"; color: "#A3A3A3"; font.pointSize: 9 }
        }
        Text {
            objectName: "callTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: header.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: "white"
            font.pointSize: 18
            font.bold: true
        }
        Text {
            objectName: "callStatus"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: header.status
            textFormat: Text.PlainText
            // A reason the call ended is a sentence: it wraps in a narrow window and reads in
            // the text face; the running clock keeps its fixed-width digits.
            wrapMode: Text.Wrap
            color: header.live ? "#34D399" : "#A3A3A3"
            font.family: header.live ? "monospace" : Qt.application.font.family
            font.pointSize: 13
        }
    }
}
