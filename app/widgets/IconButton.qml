import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets

// A button drawn as one icon of the icon set. `text` is its accessible name and is not drawn;
// `tip`, when set, shows as a tooltip while the pointer rests on it.
ToolButton {
    id: button
    property string iconName
    property real iconSize: 22
    property color iconColor: Theme.text
    property string tip

    display: AbstractButton.IconOnly
    contentItem: Icon {
        name: button.iconName
        size: button.iconSize
        color: button.enabled ? button.iconColor : Theme.mutedText
    }
    Accessible.name: text.length > 0 ? text : tip
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    // `visible` follows the page: a tooltip never outlives a page that was pushed away. A press
    // acts, so the tip goes, and it stays away until the pointer has left and come back: what the
    // press opened (a page, a call, a dialog) can cover the button without its hover ending, and
    // the tip would show over it. It also goes by itself after a while, wherever the pointer went.
    property bool tipSpent: false
    onHoveredChanged: if (!hovered) tipSpent = false
    onPressedChanged: if (pressed) tipSpent = true
    ToolTip.visible: tip.length > 0 && hovered && visible && !pressed && !tipSpent
    ToolTip.timeout: 5000
    ToolTip.text: tip
    ToolTip.delay: 600
    FocusRing { radius: height / 2 }
}
