pragma Singleton
import QtQuick

// Colours that carry one meaning on every screen, beside the theme's roles.
QtObject {
    readonly property color amber: "#F5B83D"     // warnings and the recovery phrase
    readonly property color green: "#34D399"     // online, answered, success
    readonly property color red: "#FF5A5F"       // missed, destructive, blocking
    readonly property color grey: "#A3A3A3"      // secondary text, offline
    readonly property color blue: "#3D8BFF"      // accent, selection, confirming buttons
    readonly property color badgeBorder: "#151515"
    readonly property color avatarRing: "#2E2E2E"
    readonly property color addAvatar: "#242424"
}
