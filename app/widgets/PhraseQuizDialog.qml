import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// Asks for the words at a few positions of the phrase. "Conferir" answers the typed words in
// the order of the positions; "Cancelar" answers nothing.
Dialog {
    id: dialog
    objectName: "phraseQuizDialog"
    // 1-based positions, ascending.
    property var positions: []
    signal answered(var value)

    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 420, 420)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle { color: Theme.surface; radius: 12 }

    header: Text {
        text: "Confira o que anotou"
        color: Theme.text
        font.pixelSize: 19
        font.weight: Font.DemiBold
        leftPadding: 24; rightPadding: 24; topPadding: 22
    }

    contentItem: Flickable {
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: column
            width: parent.width
            spacing: 12
            Text {
                width: parent.width
                text: "Digite as palavras pedidas, olhando o papel."
                color: Theme.secondaryText
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
            Repeater {
                id: fields
                model: dialog.positions
                Column {
                    required property int index
                    required property var modelData
                    property alias text: field.text
                    width: column.width
                    spacing: 4
                    Text {
                        text: field.label
                        color: Theme.secondaryText
                        font.pixelSize: 12
                    }
                    TextField {
                        id: field
                        objectName: "quizField" + parent.index
                        readonly property string label: "Palavra nº " + parent.modelData
                        width: parent.width
                        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
                    }
                }
            }
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        TextButton {
            objectName: "quizCancel"
            text: "Cancelar"
            Layout.bottomMargin: 12
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "quizCheck"
            text: "Conferir"
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            onClicked: {
                const typed = []
                for (let i = 0; i < fields.count; ++i) typed.push(fields.itemAt(i).text)
                dialog.answered(typed)
                dialog.close()
            }
        }
    }
}
