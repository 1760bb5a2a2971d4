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
    spacing: 0
    readonly property var icons: ({ saveContact: "person_add", contactDetails: "info", groupDetails: "info",
                                    pin: "push_pin", markRead: "mark_chat_read", mute: "notifications_off",
                                    delete: "delete" })
    Repeater {
        model: buttons.home.selectionActions.actions
        IconButton {
            required property var modelData
            objectName: "selectionAction-" + modelData.id
            implicitWidth: 40
            iconName: modelData.id === "pin" && !modelData.active ? "push_pin" : buttons.icons[modelData.id]
            iconColor: modelData.id === "delete" ? "#FF5A5F" : Theme.text
            // An outlined pin unpins: the filled one is the state the button sets.
            opacity: modelData.id === "pin" && !modelData.active ? 0.7 : 1
            tip: modelData.label
            onClicked: buttons.home.selectionActions.trigger(modelData.id, buttons.wideLayout)
        }
    }
}
