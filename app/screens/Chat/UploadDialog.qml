import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme

// The dialog of a large attachment's upload: name and size, the progress bar ("Cifrando…" until
// the first part is sealed) and the percentage. It cannot be dismissed; it closes itself when
// the upload ends.
Dialog {
    id: dialog
    objectName: "uploadDialog"
    required property var attachments    // ChatAttachments
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 400, 420)
    modal: true
    // The dark style dims with a light veil; over the dark chat it must darken instead.
    Overlay.modal: Rectangle { color: "#99000000" }
    closePolicy: Popup.NoAutoClose
    visible: attachments.uploading
    title: "Enviando arquivo"
    background: Rectangle { color: "#1C1C1C"; radius: 16 }

    ColumnLayout {
        width: parent.width
        spacing: 10
        Label {
            objectName: "uploadDetail"
            Layout.fillWidth: true
            text: dialog.attachments.uploadDetail
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
            color: Theme.secondaryText
        }
        ProgressBar {
            Layout.fillWidth: true
            implicitHeight: 4
            indeterminate: dialog.attachments.uploadProgress <= 0
            value: dialog.attachments.uploadProgress
        }
        Label {
            objectName: "uploadStatus"
            text: dialog.attachments.uploadStatus
            font.pixelSize: 12
            color: Theme.secondaryText
        }
    }
}
