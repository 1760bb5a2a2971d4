import QtQuick
import Brindamel.Screens.Home
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// The narrow layout's bottom navigation: conversations, calls (with the missed count), contacts.
Rectangle {
    id: bar
    objectName: "homeBottomBar"
    property var home
    signal tabChosen(int index)
    implicitHeight: 64
    color: "#1C1C1C"

    readonly property var items: [
        { label: "Conversas", glyph: "chat" },
        { label: "Ligações", glyph: "call" },
        { label: "Contatos", glyph: "contacts" }
    ]

    Rectangle { anchors.top: parent.top; width: parent.width; height: 1; color: Theme.border }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Repeater {
            model: bar.items
            Item {
                required property var modelData
                required property int index
                readonly property bool active: bar.home.state.tabIndex === index
                objectName: "bottomTab-" + index
                Layout.fillWidth: true
                Layout.fillHeight: true
                // Reached by Tab as any other control, with its ring; Enter or Space shows the tab.
                activeFocusOnTab: true
                Keys.onReturnPressed: bar.tabChosen(index)
                Keys.onEnterPressed: bar.tabChosen(index)
                Keys.onSpacePressed: bar.tabChosen(index)
                Accessible.role: Accessible.PageTab
                Accessible.name: modelData.label
                FocusRing { anchors.margins: 6; radius: 12 }
                Column {
                    anchors.centerIn: parent
                    spacing: 2
                    Item {
                        width: 32
                        height: 24
                        anchors.horizontalCenter: parent.horizontalCenter
                        Icon {
                            anchors.centerIn: parent
                            name: modelData.glyph
                            size: 24
                            color: active ? Theme.accent : Theme.secondaryText
                        }
                        MissedBadge {
                            objectName: index === 1 ? "missedBadgeNarrow" : ""
                            visible: index === 1 && text.length > 0
                            x: parent.width - 8
                            y: -4
                            text: index === 1 ? bar.home.calls.badgeText(bar.home.calls.missedCount, false) : ""
                        }
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.label
                        font.pixelSize: 12
                        color: active ? Theme.accent : Theme.secondaryText
                    }
                }
                TapHandler { onTapped: bar.tabChosen(index) }
            }
        }
    }
}
