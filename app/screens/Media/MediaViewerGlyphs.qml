pragma Singleton
import QtQuick

// The glyphs the media views draw for their named icons.
QtObject {
    function of(name) {
        switch (name) {
        case "image": return "\u{1F5BC}"
        case "broken-image": return "\u{1F5BC}\u0338"
        case "camera": return "\u{1F3A5}"
        case "camera-off": return "\u{1F3A5}\u0338"
        case "video": return "\u{1F3AC}"
        case "file": return "\u{1F4C4}"
        case "eye-off": return "\u{1F441}\u0338"
        case "film": return "\u{1F39E}"
        case "download": return "\u2B07"
        case "refresh": return "\u21BB"
        default: return ""
        }
    }
}
