import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The recovery phrase with the advice to write it on paper. "Já anotei" only while the phrase
// still needs its check; "Fechar" always.
Dialog {
    id: dialog
    objectName: "phraseDialog"
    property string phrase
    property bool canConfirm: false
    signal answered(var value)

    modal: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 560, 560)
    height: Math.min(implicitHeight, parent ? parent.height - 32 : implicitHeight)
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle { color: Theme.surface; radius: 12 }

    header: RowLayout {
        spacing: 10
        Icon { name: "key"; size: 22; color: KitColors.amber; Layout.leftMargin: 24; Layout.topMargin: 20 }
        Text {
            objectName: "phraseTitle"
            text: "Frase de Recuperação"
            color: Theme.text
            font.pixelSize: 19
            font.weight: Font.DemiBold
            Layout.fillWidth: true
            Layout.topMargin: 20
        }
    }

    contentItem: Flickable {
        implicitHeight: column.implicitHeight
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: column
            width: parent.width
            spacing: 14
            Text {
                width: parent.width
                text: "Anote estas palavras no papel, na ordem, e guarde em local seguro. Elas são a sua conta: restauram identidade e contatos em qualquer aparelho, e quem as tiver controla a conta. Não tire foto nem copie para outro app."
                color: Theme.secondaryText
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
            Rectangle {
                objectName: "phraseFrame"
                width: parent.width
                height: (words.visible ? words.implicitHeight : empty.implicitHeight) + 24
                radius: 8
                color: Theme.deepestBackground
                border.width: 1
                border.color: Qt.rgba(KitColors.amber.r, KitColors.amber.g, KitColors.amber.b, 0.5)
                RecoveryPhraseWords {
                    id: words
                    x: 12; y: 12
                    width: parent.width - 24
                    phrase: dialog.phrase
                    visible: list.length > 0
                }
                Text {
                    id: empty
                    objectName: "phraseEmpty"
                    x: 12; y: 12
                    visible: !words.visible
                    text: "Nenhuma semente gerada."
                    color: KitColors.amber
                    font.pixelSize: 14
                }
            }
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        TextButton {
            objectName: "phraseClose"
            text: "Fechar"
            Layout.bottomMargin: 12
            Layout.rightMargin: dialog.canConfirm ? 0 : 16
            onClicked: { dialog.answered(false); dialog.close() }
        }
        FilledButton {
            objectName: "phraseWritten"
            visible: dialog.canConfirm
            text: "Já anotei"
            Layout.rightMargin: 16
            Layout.bottomMargin: 12
            onClicked: { dialog.answered(true); dialog.close() }
        }
    }
}
