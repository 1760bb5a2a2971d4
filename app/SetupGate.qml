import QtQuick
import Brindamel.Widgets
import Brindamel.Screens.Welcome

// The welcome steps until the account is set up, then the home view; a change cross-fades.
Item {
    id: gate
    property Component home
    readonly property bool needsSetup: ActiveSession.needsSetup

    Loader {
        id: welcome
        objectName: "boas-vindas"
        anchors.fill: parent
        active: opacity > 0 || gate.needsSetup
        opacity: gate.needsSetup ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.Linear } }
        sourceComponent: WelcomeScreen {}
    }
    Loader {
        id: app
        objectName: "app"
        anchors.fill: parent
        active: opacity > 0 || !gate.needsSetup
        opacity: gate.needsSetup ? 0 : 1
        Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.Linear } }
        sourceComponent: gate.home
    }
}
