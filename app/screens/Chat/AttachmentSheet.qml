import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The attachment sheet: camera, gallery, file and hands-free audio in one row. Choosing an
// option closes the sheet before its route starts.
BottomSheet {
    id: sheet
    objectName: "attachmentSheet"
    required property var attachments    // ChatAttachments
    surfaceColor: "#1C1C1C"

    function choose(action) {
        sheet.close()
        if (action === "camera") attachments.openCameraUnified()
        else if (action === "gallery") attachments.pickMediaFromGallery()
        else if (action === "file") attachments.pickAndSendFile()
        else if (action === "audio") attachments.startVoiceRecording()
    }

    RowLayout {
        width: sheet.width
        height: 108
        spacing: 0
        Repeater {
            model: [
                // The disc behind each icon is its colour at 15 % opacity (alpha 0x26).
                { action: "camera", label: "Câmera", icon: "photo_camera", tint: "#3D8BFF", disc: "#263D8BFF" },
                { action: "gallery", label: "Galeria", icon: "image", tint: "#3D8BFF", disc: "#263D8BFF" },
                { action: "file", label: "Arquivo", icon: "description", tint: "#F5B83D", disc: "#26F5B83D" },
                { action: "audio", label: "Áudio", icon: "mic", tint: "#34D399", disc: "#2634D399" }
            ]
            delegate: Item {
                id: option
                required property var modelData
                objectName: "attach_" + modelData.action
                Layout.fillWidth: true
                Layout.fillHeight: true
                ColumnLayout {
                    anchors.centerIn: parent
                    spacing: 8
                    Rectangle {
                        Layout.alignment: Qt.AlignHCenter
                        width: 56; height: 56; radius: 28
                        color: option.modelData.disc
                        Icon {
                            anchors.centerIn: parent
                            name: option.modelData.icon
                            size: 28
                            color: option.modelData.tint
                        }
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: option.modelData.label
                        font.pixelSize: 13
                        color: Theme.text
                    }
                }
                TapHandler { onTapped: sheet.choose(option.modelData.action) }
            }
        }
    }
}
