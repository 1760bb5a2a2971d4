import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// While no relay of this device answers: the warning, "Tentar agora", and on a tap elsewhere on
// the strip what it means. It takes no space otherwise.
Rectangle {
    id: banner
    objectName: "relayStatusBanner"
    // What it follows; a preview may set it.
    property bool shown: CurrentAccount.relayOffline
    visible: shown
    implicitHeight: visible ? row.implicitHeight + 16 : 0
    color: Qt.rgba(KitColors.amber.r, KitColors.amber.g, KitColors.amber.b, 0.12)

    // Owned by the banner and shown on the overlay: a dialog owned by the window would outlive the
    // banner's context when a resize rebuilds the layout, and its closing would then read it.
    TapHandler { onTapped: details.createObject(banner, { parent: banner.Overlay.overlay }).open() }

    Component {
        id: details
        RelayDetailsDialog {}
    }

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 8
        spacing: 10
        Icon { name: "cloud_off"; color: KitColors.amber; size: 18 }
        Text {
            objectName: "relayBannerText"
            Layout.fillWidth: true
            text: "Sem conexão com o relay. Mensagens fora da sua rede local ficam pendentes."
            color: Theme.text
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
        TextButton {
            objectName: "relayRetry"
            text: "Tentar agora"
            textColor: KitColors.amber
            onClicked: AccountBars.reconnectRelay()
        }
    }
}
