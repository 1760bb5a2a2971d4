import QtQuick
import QtQuick.Controls
import Brindamel.Theme

// The conversations of the account.
Page {
    objectName: "homeScreen"
    background: Rectangle { color: Theme.windowBackground }
}
