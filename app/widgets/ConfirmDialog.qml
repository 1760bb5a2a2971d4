import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The confirmation dialog that confirmDialog opens: "Cancelar" answers false, the filled button
// true; escape or a tap outside close it without an answer (read as false).
Dialog {
    id: dialog
    objectName: "confirmDialog"
    property string titleText
    property string message
    property string confirmLabel
    property bool destructive: false
    signal answered(var value)

    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 400)
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle { color: Theme.surface; radius: 12 }

    header: Text {
        objectName: "confirmTitle"
        text: dialog.titleText
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: 19
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
        leftPadding: 24; rightPadding: 24; topPadding: 22
    }

    contentItem: Flickable {
        implicitHeight: Math.min(body.implicitHeight, 360)
        contentHeight: body.implicitHeight
        clip: true
        Text {
            id: body
            objectName: "confirmMessage"
            width: parent.width
            text: dialog.message
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pixelSize: 14
            lineHeight: 1.2
            wrapMode: Text.Wrap
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        TextButton {
            objectName: "confirmCancel"
            text: "Cancelar"
            Layout.bottomMargin: 12
            onClicked: { dialog.answered(false); dialog.close() }
        }
        FilledButton {
            objectName: "confirmAccept"
            text: dialog.confirmLabel
            destructive: dialog.destructive
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            onClicked: { dialog.answered(true); dialog.close() }
        }
    }
}
