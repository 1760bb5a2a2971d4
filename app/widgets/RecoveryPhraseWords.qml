import QtQuick
import Brindamel.Theme
import Brindamel.Widgets

// The words of a recovery phrase, numbered, in cells of 118 px that flow into as many lines as
// the width needs.
Flow {
    id: words
    objectName: "recoveryPhraseWords"
    property string phrase
    readonly property var list: PhraseBackupFlow.wordsOf(phrase)
    spacing: 6

    Repeater {
        model: words.list
        Row {
            id: cell
            required property int index
            required property string modelData
            objectName: "phraseWord" + (index + 1)
            width: 118
            Text {
                objectName: "number"
                // Right-aligned to two places: " 1" to "32".
                text: ((cell.index + 1) < 10 ? " " : "") + (cell.index + 1) + ". "
                textFormat: Text.PlainText
                font.family: "monospace"
                font.pixelSize: 14
                color: Qt.rgba(1, 1, 1, 0.55)
            }
            Text {
                objectName: "word"
                text: cell.modelData
                textFormat: Text.PlainText
                font.family: "monospace"
                font.pixelSize: 14
                color: KitColors.amber
            }
        }
    }
}
