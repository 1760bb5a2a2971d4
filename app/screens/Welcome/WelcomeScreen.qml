import QtQuick
import QtQuick.Controls
import Brindamel.Theme

// The first steps of a new account.
Page {
    objectName: "welcomeScreen"
    background: Rectangle { color: Theme.windowBackground }
}
