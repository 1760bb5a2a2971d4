import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme
import Brindamel.Widgets

// The text of an opened view-once message, shown once.
Dialog {
    id: dialog
    objectName: "viewOnceTextDialog"
    property string messageText
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 32 : 420)
    modal: true
    // The dark style dims with a light veil; over the dark chat it must darken instead.
    Overlay.modal: Rectangle { color: "#99000000" }
    title: "Visualização única"
    background: Rectangle { color: "#1C1C1C"; radius: 12 }
    onClosed: destroy()
    contentItem: Label {
        objectName: "viewOnceText"
        text: BidiText.isolate(dialog.messageText)
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.text
    }
    footer: DialogButtonBox {
        Button {
            text: "Fechar"
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
    }
}
