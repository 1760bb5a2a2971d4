import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// Asks for the recovery phrase to be written down while the account has one unconfirmed; it
// takes no space otherwise. The button and a tap anywhere on the strip start the flow.
Rectangle {
    id: banner
    objectName: "phraseBackupBanner"
    // What it follows; a preview may set it.
    property bool shown: CurrentAccount.hasIdentity && !CurrentAccount.phraseConfirmed
    visible: shown
    implicitHeight: visible ? row.implicitHeight + 16 : 0
    color: Qt.rgba(KitColors.amber.r, KitColors.amber.g, KitColors.amber.b, 0.12)

    TapHandler { onTapped: PhraseBackupFlow.show(banner) }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 8
        spacing: 10
        Icon { name: "key"; size: 18; color: KitColors.amber }
        Text {
            objectName: "phraseBannerText"
            Layout.fillWidth: true
            text: "Anote sua frase de recuperação. Sem ela, perder este aparelho é perder a conta."
            color: Theme.text
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        TextButton {
            objectName: "phraseBannerButton"
            text: "Anotar"
            textColor: KitColors.amber
            onClicked: PhraseBackupFlow.show(banner)
        }
    }
}
