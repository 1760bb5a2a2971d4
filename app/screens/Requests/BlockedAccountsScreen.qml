import QtQuick
import QtQuick.Controls

// Placeholder until the page itself lands here.
Page {
    objectName: "blockedAccountsScreen"
}
