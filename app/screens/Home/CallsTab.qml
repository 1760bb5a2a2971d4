import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The call log: the "Todas" / "Perdidas" filter over the rows or the empty state.
Item {
    id: tab
    objectName: "callsTab"
    property var home
    readonly property var st: home.state
    readonly property var model: home.calls

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.leftMargin: 12
            Layout.topMargin: 6
            Layout.bottomMargin: 6
            spacing: 8
            FilterChip {
                objectName: "chipAll"
                label: "Todas"
                selected: !tab.st.missedOnly
                tint: Theme.accent
                onTapped: tab.st.missedOnly = false
            }
            FilterChip {
                objectName: "chipMissed"
                label: "Perdidas"
                selected: tab.st.missedOnly
                tint: "#FF5A5F"
                onTapped: tab.st.missedOnly = true
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ListView {
                id: list
                objectName: "callList"
                // Reached by Tab; the arrows move through the rows and Enter opens one.
                activeFocusOnTab: true
                Keys.onReturnPressed: if (currentItem) currentItem.activate()
                Keys.onEnterPressed: if (currentItem) currentItem.activate()
                anchors.fill: parent
                clip: true
                visible: tab.model.count > 0
                model: tab.model
                delegate: CallRow { width: list.width; home: tab.home }
            }
            ColumnLayout {
                objectName: "callsEmpty"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 420)
                visible: tab.model.count === 0
                spacing: 8
                Icon { Layout.alignment: Qt.AlignHCenter; name: "call"; size: 60; color: Theme.mutedText }
                Text {
                    objectName: "callsEmptyTitle"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: BidiText.isolate(tab.model.emptyTitle)
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.text
                    font.pixelSize: 16
                    font.bold: true
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Suas chamadas aparecem aqui."
                    color: Theme.secondaryText
                    font.pixelSize: 13
                }
            }
        }
    }
}
