import QtQuick
import Brindamel.Screens.Home

// A small padlock drawn in one colour: filled, or as an outline.
Item {
    id: glyph
    property color color: "white"
    property bool outline: false
    property real size: 14
    width: size
    height: size

    Rectangle {
        x: glyph.size * 0.22
        y: 0
        width: glyph.size * 0.56
        height: glyph.size * 0.62
        radius: width / 2
        color: "transparent"
        border.color: glyph.color
        border.width: Math.max(1.2, glyph.size * 0.12)
    }
    Rectangle {
        x: glyph.size * 0.1
        y: glyph.size * 0.42
        width: glyph.size * 0.8
        height: glyph.size * 0.58
        radius: glyph.size * 0.1
        color: glyph.outline ? "#151515" : glyph.color
        border.color: glyph.color
        border.width: Math.max(1.2, glyph.size * 0.1)
    }
}
