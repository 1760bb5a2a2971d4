import QtQuick
import QtQuick.Controls
import Brindamel.Theme

// A flat text button that shows its label as written (the style would upper-case it).
Button {
    id: button
    property color textColor: Theme.text
    flat: true
    contentItem: Text {
        text: button.text
        textFormat: Text.PlainText
        color: button.enabled ? button.textColor : Theme.mutedText
        font.pixelSize: 14
        font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    FocusRing {}
}
