pragma Singleton
import QtQuick

// The one dark theme: every screen takes its colours from these roles.
QtObject {
    readonly property color accent: "#3D8BFF"
    readonly property color danger: "#FF5A5F"
    readonly property color windowBackground: "#151515"
    readonly property color deepestBackground: "#121212"
    readonly property color surface: "#1C1C1C"
    readonly property color raisedSurface: "#242424"
    readonly property color border: "#2E2E2E"
    readonly property color divider: "#222222"
    readonly property color text: "#F5F5F5"
    readonly property color secondaryText: "#A3A3A3"
    readonly property color mutedText: "#6B6B6B"
    readonly property color success: "#2E7D32"

    // Snack bars keep this width on windows at least `snackBarFixedFrom` wide.
    readonly property int snackBarWidth: 560
    readonly property int snackBarFixedFrom: 700
    readonly property int readableWidth: 760
}
