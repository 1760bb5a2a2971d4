import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme

// The actions for the selected conversations, in their fixed order; each label is its tooltip.
RowLayout {
    id: buttons
    property var home
    property bool wideLayout: false
    spacing: 0
    readonly property var glyphs: ({ saveContact: "\u2295", contactDetails: "\u2139", groupDetails: "\u2139",
                                     pin: "\u2691", markRead: "\u2713", mute: "\u266A", delete: "\u2715" })
    Repeater {
        model: buttons.home.selectionActions.actions
        ToolButton {
            required property var modelData
            objectName: "selectionAction-" + modelData.id
            implicitWidth: 36
            text: modelData.id === "pin" && !modelData.active ? "\u2690" : buttons.glyphs[modelData.id]
            font.pixelSize: 18
            Material.foreground: modelData.id === "delete" ? "#FF5A5F" : Theme.text
            ToolTip.text: modelData.label
            ToolTip.visible: hovered
            onClicked: buttons.home.selectionActions.trigger(modelData.id, buttons.wideLayout)
        }
    }
}
