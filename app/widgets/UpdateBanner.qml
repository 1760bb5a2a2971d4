import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// A strip that says a newer version is out; it takes no space without one.
Rectangle {
    id: banner
    objectName: "updateBanner"
    visible: UpdateService.hasUpdate
    implicitHeight: visible ? row.implicitHeight + 16 : 0
    color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.16)

    TapHandler { onTapped: UpdateDialogs.show(banner) }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 8
        spacing: 10
        Icon { name: "system_update"; color: Theme.accent; size: 20 }
        Text {
            objectName: "updateBannerText"
            Layout.fillWidth: true
            text: "Versão " + BidiText.isolate(UpdateService.version) + " disponível. Você está na "
                  + UpdateService.currentVersion + "."
            textFormat: Text.PlainText
            color: Theme.text
            elide: Text.ElideRight
        }
        Button {
            text: "Atualizar"
            flat: true
            onClicked: UpdateDialogs.show(banner)
        }
    }
}
