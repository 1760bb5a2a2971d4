import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Screens.Groups

// One line of text to save, with a hint and a help line; "Salvar" hands the text over as typed.
Dialog {
    id: box
    property string placeholder
    property string help
    property string label
    // When set, a blank text keeps the dialog open.
    property bool requireText: false
    signal saved(string text)
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 48 : 420)
    modal: true
    // Dark over the dark pages, as every dialog of the program.
    Overlay.modal: Rectangle { color: "#99000000" }
    focus: true
    Material.background: Theme.surface

    function openWith(text) {
        field.text = text
        box.open()
        field.forceActiveFocus()
    }
    function save() {
        if (box.requireText && field.text.trim().length === 0) return
        const text = field.text
        box.close()
        box.saved(text)
    }

    contentItem: ColumnLayout {
        TextField {
            id: field
            objectName: "entryField"
            Layout.fillWidth: true
            placeholderText: box.label.length > 0 ? box.label : box.placeholder
            focus: true
            onAccepted: box.save()
        }
        Label {
            visible: box.help.length > 0
            Layout.fillWidth: true
            text: box.help
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            maximumLineCount: 2
            color: Theme.secondaryText
            font.pixelSize: 12
        }
    }
    footer: DialogButtonBox {
        Button { objectName: "entryCancel"; text: "Cancelar"; flat: true; onClicked: box.close() }
        Button { objectName: "entrySave"; text: "Salvar"; highlighted: true; onClicked: box.save() }
    }
}
