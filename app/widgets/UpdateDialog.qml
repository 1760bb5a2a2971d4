import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The available update: what is new and the way to the downloads page. A tap outside does not
// close it.
Dialog {
    id: dialog
    objectName: "updateDialog"
    modal: true
    closePolicy: Popup.CloseOnEscape
    anchors.centerIn: parent
    // The page behind goes darker, not lighter.
    Overlay.modal: Rectangle { color: "#99000000" }
    width: Math.min(parent ? parent.width - 48 : 480, 480)

    header: RowLayout {
        spacing: 10
        Item { width: 14 }
        Icon {
            name: "system_update"
            color: Theme.accent
            size: 24
            Layout.topMargin: 18
        }
        Text {
            objectName: "updateTitle"
            text: "Nova versão " + BidiText.isolate(UpdateService.version)
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 20
            font.bold: true
            Layout.topMargin: 18
            Layout.fillWidth: true
            elide: Text.ElideRight
        }
    }

    contentItem: Flickable {
        implicitHeight: Math.min(column.implicitHeight, 360)
        contentHeight: column.implicitHeight
        clip: true
        Column {
            id: column
            width: parent.width
            spacing: 10
            Text {
                objectName: "updateReleaseDate"
                visible: UpdateService.releaseDate.length > 0
                width: parent.width
                text: "Lançada em: " + BidiText.isolate(UpdateService.releaseDate)
                textFormat: Text.PlainText
                color: Theme.secondaryText
                wrapMode: Text.Wrap
            }
            Text {
                text: "Novidades desta versão:"
                color: Theme.text
                font.bold: true
            }
            Rectangle {
                width: parent.width
                height: changelog.implicitHeight + 20
                radius: 6
                color: Theme.raisedSurface
                Text {
                    id: changelog
                    objectName: "updateChangelog"
                    x: 10; y: 10
                    width: parent.width - 20
                    // Plain text: a changelog's markup is shown as written and never loads anything.
                    text: UpdateService.changelog.length > 0 ? BidiText.isolate(UpdateService.changelog)
                                                             : "Melhorias de desempenho e segurança."
                    textFormat: Text.PlainText
                    color: Theme.text
                    wrapMode: Text.Wrap
                }
            }
            Text {
                objectName: "updateError"
                visible: UpdateService.errorText.length > 0
                width: parent.width
                text: BidiText.isolate(UpdateService.errorText)
                textFormat: Text.PlainText
                color: Theme.danger
                wrapMode: Text.Wrap
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "updateLater"
            text: "Lembrar mais tarde"
            flat: true
            onClicked: dialog.close()
        }
        Button {
            objectName: "updateNow"
            text: "Atualizar agora"
            highlighted: true
            onClicked: UpdateService.performUpdate()
        }
    }
}
