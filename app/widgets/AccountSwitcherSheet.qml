import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets

// The account switcher: the accounts of this device under their header; the sheet closes as a
// switch or an add starts.
BottomSheet {
    id: sheet
    objectName: "accountSwitcherSheet"
    // The device's accounts unless a preview gives its own.
    property var listModel: AccountListModel {}

    Column {
        width: parent.width
        Text {
            objectName: "switcherHeader"
            text: "Contas neste aparelho"
            color: Theme.mutedText
            font.pointSize: 11.5 * 0.75  // 11.5 px
            font.weight: Font.DemiBold
            font.letterSpacing: 1.1
            leftPadding: 20
            bottomPadding: 6
        }
        AccountList {
            width: parent.width
            model: sheet.listModel
            onDone: sheet.close()
        }
    }
}
