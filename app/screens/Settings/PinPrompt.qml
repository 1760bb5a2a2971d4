import QtQuick
import Brindamel.Screens.Settings
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The PIN prompt: one field, or two with `confirm`; it closes only with a PIN of 4 to 8 digits
// (and matching fields with `confirm`), or with nothing when cancelled.
Dialog {
    id: prompt
    objectName: "pinPrompt"
    property QtObject viewModel
    property bool confirm: false
    property bool fileBackend: false
    property string errorLine: ""
    signal done(var pin)

    anchors.centerIn: Overlay.overlay
    width: 360
    modal: true
    // Dark over the dark pages, as every dialog of the program.
    Overlay.modal: Rectangle { color: "#99000000" }
    Material.background: "#1C1C1C"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    property bool answered: false
    onAboutToShow: {
        answered = false
        pinField.text = ""
        confirmField.text = ""
        errorLine = ""
    }
    onOpened: pinField.forceActiveFocus()
    onClosed: if (!answered) { answered = true; done(null) }

    function submit() {
        const problem = viewModel.pinPromptError(pinField.text, confirmField.text, confirm)
        if (problem.length > 0) {
            errorLine = problem
            return
        }
        answered = true
        done(pinField.text)
        close()
    }

    component PinField: TextField {
        echoMode: TextInput.Password
        passwordCharacter: "•"
        maximumLength: 8
        validator: RegularExpressionValidator { regularExpression: /[0-9]{0,8}/ }
        inputMethodHints: Qt.ImhDigitsOnly
        font.letterSpacing: 6
        Layout.fillWidth: true
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        PinField {
            id: pinField
            objectName: "pinField"
            placeholderText: "PIN"
            onAccepted: if (!prompt.confirm) prompt.submit()
        }
        PinField {
            id: confirmField
            objectName: "confirmField"
            visible: prompt.confirm
            placeholderText: "Confirme o PIN"
            onAccepted: prompt.submit()
        }
        Text {
            visible: prompt.confirm
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: prompt.fileBackend ? "#F5B83D" : "#A3A3A3"
            text: prompt.fileBackend
                  ? "Este aparelho não tem o cofre de chaves do sistema: o PIN é a principal proteção da sua conta. Use 6 dígitos ou mais."
                  : "Recomendado: 6 dígitos ou mais."
        }
        Text {
            objectName: "pinError"
            visible: prompt.errorLine.length > 0
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 12
            color: "#FF5A5F"
            text: prompt.errorLine
        }
    }

    footer: DialogButtonBox {
        Button { text: "Cancelar"; flat: true; onClicked: prompt.close() }
        Button { objectName: "pinOk"; text: "OK"; highlighted: true; onClicked: prompt.submit() }
    }
}
