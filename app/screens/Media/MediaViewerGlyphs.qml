pragma Singleton
import QtQuick

// The icon-set names of the media views' named icons (the view-models name them by meaning).
QtObject {
    function of(name) {
        switch (name) {
        case "image": return "image"
        case "broken-image": return "broken_image"
        case "camera": return "videocam"
        case "camera-off": return "videocam_off"
        case "video": return "movie"
        case "file": return "description"
        case "eye-off": return "visibility_off"
        case "film": return "theaters"
        case "download": return "download"
        case "refresh": return "refresh"
        default: return ""
        }
    }
}
