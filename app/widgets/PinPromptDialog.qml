import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// Asks for the PIN before the phrase is shown: digits only, at most 8, hidden. "OK" and Enter
// answer with the text (which may be empty); "Cancelar" and escape answer nothing.
Dialog {
    id: dialog
    objectName: "pinPromptDialog"
    signal answered(var value)

    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 360, 360)
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle { color: Theme.surface; radius: 12 }
    onOpened: pin.forceActiveFocus()

    function submit() {
        dialog.answered(pin.text)
        dialog.close()
    }

    header: Text {
        text: "Confirme o PIN para ver a frase"
        color: Theme.text
        font.pixelSize: 19
        font.weight: Font.DemiBold
        wrapMode: Text.Wrap
        leftPadding: 24; rightPadding: 24; topPadding: 22
    }

    contentItem: Column {
        spacing: 4
        Text { text: "PIN"; color: Theme.secondaryText; font.pixelSize: 12 }
        TextField {
            id: pin
            objectName: "pinField"
            width: parent.width
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            validator: RegularExpressionValidator { regularExpression: /[0-9]{0,8}/ }
            maximumLength: 8
            font.pixelSize: 20
            font.letterSpacing: 6
            focus: true
            onAccepted: dialog.submit()
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        TextButton {
            objectName: "pinCancel"
            text: "Cancelar"
            Layout.bottomMargin: 12
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "pinOk"
            text: "OK"
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            onClicked: dialog.submit()
        }
    }
}
