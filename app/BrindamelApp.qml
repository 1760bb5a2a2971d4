import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Calls.Widgets
import Brindamel.Screens.Lock
import Brindamel.Screens.Home
import Brindamel.Screens.Calls

// The root view: one application per account generation, rebuilt whole when the account
// changes, under the snack bars, which outlive a switch.
Rectangle {
    id: root
    objectName: "brindamelApp"
    // The security service, made once by the entry routine for the life of this view.
    property QtObject security
    anchors.fill: parent
    color: Theme.windowBackground
    Material.theme: Material.Dark
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    Material.background: Theme.windowBackground
    Material.foreground: Theme.text

    Loader {
        id: application
        objectName: "app-" + generation
        readonly property int generation: ActiveSession.generation
        anchors.fill: parent
        sourceComponent: generationComponent
        // A new generation discards every page and every screen state of the previous account.
        onGenerationChanged: { active = false; active = true; }
    }

    Component {
        id: generationComponent
        SystemBarsInset {
            LiveActivityHost {
                anchors.fill: parent
                onReopenCall: CallRoutes.reopen(AppNavigatorKey.navigator)
                onOpenRoom: CallRoutes.open(AppNavigatorKey.navigator)
                InAppNotificationHost {
                    anchors.fill: parent
                    Navigator {
                        id: navigator
                        objectName: "rootNavigator"
                        anchors.fill: parent
                        Component.onCompleted: AppNavigatorKey.navigator = navigator
                        initialItem: LockScreen {
                            security: root.security
                            SetupGate {
                                anchors.fill: parent
                                home: Component { HomeScreen { security: root.security } }
                            }
                        }
                    }
                }
            }
        }
    }

    SnackBarHost {
        anchors.fill: parent
    }
}
