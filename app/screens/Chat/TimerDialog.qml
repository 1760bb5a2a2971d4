import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The default disappearing timer for every message sent from now on, from any chat. A tap on a
// row chooses it and closes the dialog.
Dialog {
    id: dialog
    objectName: "timerDialog"
    required property var attachments    // ChatAttachments
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 360)
    modal: true
    // The dark style dims with a light veil; over the dark chat it must darken instead.
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle { color: "#1C1C1C"; radius: 16 }
    header: RowLayout {
        spacing: 8
        Item { width: 16 }
        Icon { Layout.topMargin: 10; name: "whatshot"; size: 22; color: "#F5B83D" }
        Label {
            Layout.fillWidth: true
            Layout.topMargin: 18
            Layout.bottomMargin: 8
            text: "Mensagens Autodestrutivas"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: Theme.text
        }
    }

    ColumnLayout {
        width: parent.width
        spacing: 0
        Repeater {
            model: dialog.attachments.timerLabels
            delegate: RadioDelegate {
                required property int index
                required property string modelData
                objectName: "timerRow" + index
                Layout.fillWidth: true
                text: modelData
                checked: dialog.attachments.timerIndex === index
                Material.accent: "#F5B83D"
                onClicked: {
                    dialog.attachments.chooseTimer(index)
                    dialog.close()
                    // The choice changes every chat's next messages: say so.
                    SnackBars.show(index === 0 ? "Mensagens autodestrutivas desativadas."
                                               : "Mensagens novas somem após " + modelData + ".")
                }
            }
        }
    }
}
