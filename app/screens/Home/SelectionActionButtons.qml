import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The actions for the selected conversations, in their fixed order; each label is its tooltip.
RowLayout {
    id: buttons
    property var home
    property bool wideLayout: false
    // The width the bar leaves the actions once its title has its own: the buttons close up
    // (down to a floor that still keeps the icons apart) before the title has to elide.
    property real room: actions.count * 40
    readonly property real buttonWidth: Math.max(30, Math.min(40, Math.floor(room / Math.max(1, actions.count))))
    spacing: 0
    readonly property var icons: ({ saveContact: "person_add", contactDetails: "info", groupDetails: "info",
                                    pin: "push_pin", markRead: "mark_chat_read", mute: "notifications_off",
                                    delete: "delete" })
    Repeater {
        id: actions
        model: buttons.home.selectionActions.actions
        IconButton {
            required property var modelData
            objectName: "selectionAction-" + modelData.id
            implicitWidth: buttons.buttonWidth
            horizontalPadding: Math.min(6, (buttons.buttonWidth - iconSize) / 2)
            iconName: modelData.id === "pin" && !modelData.active ? "push_pin" : buttons.icons[modelData.id]
            iconColor: modelData.id === "delete" ? "#FF5A5F" : Theme.text
            // An outlined pin unpins: the filled one is the state the button sets.
            opacity: modelData.id === "pin" && !modelData.active ? 0.7 : 1
            tip: modelData.label
            onClicked: buttons.home.selectionActions.trigger(modelData.id, buttons.wideLayout)
        }
    }
}
