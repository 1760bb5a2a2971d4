import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme
import Brindamel.Screens.Groups

// A yes-or-no question before a destructive step: "Cancelar", or the red confirm button.
// Closing it any other way counts as no.
Dialog {
    id: box
    objectName: "confirmBox"
    property string message
    property string confirmLabel
    property bool destructive: true
    property var _onYes: null
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 48 : 420)
    modal: true
    Material.background: Theme.surface

    function ask(title, message, confirmLabel, onYes) {
        box.title = title
        box.message = message
        box.confirmLabel = confirmLabel
        box._onYes = onYes
        box.open()
    }
    function answer(yes) {
        const action = box._onYes
        box._onYes = null
        box.close()
        if (yes && action) action()
    }

    contentItem: Label {
        text: box.message
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        color: Theme.secondaryText
    }
    footer: DialogButtonBox {
        Button { objectName: "confirmCancel"; text: "Cancelar"; flat: true; onClicked: box.answer(false) }
        Button {
            objectName: "confirmYes"
            text: box.confirmLabel
            highlighted: true
            Material.accent: box.destructive ? Theme.danger : Theme.accent
            onClicked: box.answer(true)
        }
    }
    onRejected: _onYes = null
}
