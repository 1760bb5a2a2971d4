import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme
import Brindamel.Widgets

// The whole interface when nothing can work: what happened, and no way out but closing.
Rectangle {
    id: page
    objectName: "fatalStartupPage"
    property string title
    property string message
    property string detail
    anchors.fill: parent
    color: Theme.windowBackground
    Material.theme: Material.Dark
    Material.accent: Theme.accent

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 560)
        spacing: 16

        Canvas {
            // an error shield
            objectName: "errorShield"
            width: 64; height: 72
            anchors.horizontalCenter: parent.horizontalCenter
            onPaint: {
                const ctx = getContext("2d");
                ctx.fillStyle = Theme.danger;
                ctx.beginPath();
                ctx.moveTo(32, 0); ctx.lineTo(64, 12); ctx.lineTo(64, 36);
                ctx.quadraticCurveTo(62, 60, 32, 72); ctx.quadraticCurveTo(2, 60, 0, 36);
                ctx.lineTo(0, 12); ctx.closePath(); ctx.fill();
                ctx.fillStyle = Theme.windowBackground;
                ctx.fillRect(29, 16, 6, 28);
                ctx.fillRect(29, 50, 6, 6);
            }
        }
        Text {
            objectName: "fatalTitle"
            width: parent.width
            text: page.title
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 22
            font.bold: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "fatalMessage"
            width: parent.width
            text: page.message
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pixelSize: 15
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        TextEdit {
            objectName: "fatalDetail"
            visible: page.detail.length > 0
            width: parent.width
            // Isolated so that a right-to-left text in the error cannot reorder what is around it.
            text: BidiText.isolate(page.detail)
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            color: Theme.mutedText
            font.family: "monospace"
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: TextEdit.Wrap
        }
    }
}
