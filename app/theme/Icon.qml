import QtQuick
import Brindamel.Theme

// One icon of the program's icon set by its Material name ("mic", "arrow_back"), drawn at
// `size` pixels in `color`.
Text {
    id: icon
    property string name
    property real size: 24
    width: size
    height: size
    color: Theme.text
    text: IconFont.glyph(name)
    textFormat: Text.PlainText
    font.family: IconFont.family
    font.pixelSize: Math.max(1, Math.round(size))
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    // Icons carry their meaning in their buttons' accessible names, not in a private-use glyph.
    Accessible.ignored: true
}
