import QtQuick
import QtQuick.Controls

// One call at a time: leaving the live call for a new one, asked first.
Dialog {
    id: dialog
    objectName: "switchCallDialog"
    signal chosen(bool switchCall)
    property bool _answered: false
    modal: true
    anchors.centerIn: parent
    title: "Sair da chamada atual?"
    width: Math.min(420, parent ? parent.width - 40 : 420)
    background: Rectangle { color: "#1C1C1C"; radius: 12 }
    // The dark style dims with a light veil; over these dark pages it must darken instead.
    Overlay.modal: Rectangle { color: "#99000000" }

    Label {
        width: parent.width
        wrapMode: Text.WordWrap
        text: "Você só pode estar em uma chamada por vez."
    }
    footer: DialogButtonBox {
        Button {
            objectName: "switchCancel"
            text: "Cancelar"
            flat: true
            onClicked: dialog._answer(false)
        }
        Button {
            objectName: "switchConfirm"
            text: "Trocar"
            flat: true
            onClicked: dialog._answer(true)
        }
    }
    function _answer(value) {
        if (_answered) return
        _answered = true
        close()
        chosen(value)
    }
    // Closing without choosing counts as no.
    onClosed: _answer(false)
}
