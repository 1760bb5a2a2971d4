import QtQuick
import QtQuick.Controls
import Brindamel.Theme
import Brindamel.Widgets

// The account switcher: the accounts of this device under their header; the sheet closes as a
// switch or an add starts.
BottomSheet {
    id: sheet
    objectName: "accountSwitcherSheet"

    Column {
        width: parent.width
        Text {
            objectName: "switcherHeader"
            text: "Contas neste aparelho"
            color: Theme.mutedText
            font.pixelSize: 11.5
            font.weight: Font.DemiBold
            font.letterSpacing: 1.1
            leftPadding: 20
            bottomPadding: 6
        }
        AccountList {
            width: parent.width
            onDone: sheet.close()
        }
    }
}
