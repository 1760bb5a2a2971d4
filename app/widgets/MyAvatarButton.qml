import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets

// The own avatar: a tap pushes `settingsPage` (the home screen gives SettingsScreen) on the root
// navigator, a long press opens the account switcher. Its dot is amber
// while the recovery phrase waits to be written down, else accent while another account has
// unread messages.
Item {
    id: button
    objectName: "myAvatarButton"
    property real radius: 16
    property Component settingsPage: null

    implicitWidth: radius * 2 + 3
    implicitHeight: radius * 2 + 3

    ToolTip.visible: hover.hovered && visible
    ToolTip.timeout: 5000
    // Reached by Tab: Enter or Space open the settings, the menu key the account switcher.
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: ToolTip.text
    function openSettings() {
        if (button.settingsPage && AppNavigatorKey.navigator) AppNavigatorKey.navigator.push(button.settingsPage)
    }
    Keys.onReturnPressed: openSettings()
    Keys.onEnterPressed: openSettings()
    Keys.onSpacePressed: openSettings()
    Keys.onMenuPressed: AccountActions.showSwitcher(button)
    FocusRing { radius: width / 2 }
    ToolTip.delay: 600
    ToolTip.text: CurrentAccount.accountCount < 2 ? "Minha conta e configurações"
                                                  : "Minha conta · segure para trocar"

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 1.5
        border.color: KitColors.avatarRing
    }

    Avatar {
        objectName: "myAvatar"
        anchors.centerIn: parent
        radius: button.radius
        name: CurrentAccount.username.length > 0 ? CurrentAccount.username : "Eu"
        base64Image: CurrentAccount.avatarBase64
        badge: CurrentAccount.badge === CurrentAccount.NoBadge ? null : dot
    }

    Component {
        id: dot
        Rectangle {
            objectName: "myAvatarBadge"
            width: 10; height: 10; radius: 5
            border.width: 1.5
            border.color: KitColors.badgeBorder
            color: CurrentAccount.badge === CurrentAccount.PhraseBadge ? KitColors.amber : KitColors.blue
        }
    }

    HoverHandler { id: hover }
    TapHandler {
        onTapped: button.openSettings()
        onLongPressed: AccountActions.showSwitcher(button)
    }
}
