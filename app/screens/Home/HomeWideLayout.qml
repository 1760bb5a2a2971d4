import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Chat
import Brindamel.Screens.Contacts
import Brindamel.Screens.Groups

// From 840 logical pixels: navigation rail, list pane, stage and side panel, side by side.
Rectangle {
    id: wide
    objectName: "homeWideLayout"
    property var home
    readonly property var st: home.state
    readonly property int sidePanelWidth: home.state.sidePanelWidth(home.windowWidth)
    readonly property bool sidePanelOpen: st.sidePanel.type !== undefined
    color: "#151515"

    RowLayout {
        anchors.fill: parent
        spacing: 0

        // Navigation rail.
        Rectangle {
            objectName: "homeNavRail"
            Layout.fillHeight: true
            implicitWidth: 76
            color: "#151515"
            ColumnLayout {
                anchors.fill: parent
                anchors.topMargin: 16
                anchors.bottomMargin: 16
                spacing: 12
                Repeater {
                    model: [{ label: "Conversas", glyph: "chat" }, { label: "Ligações", glyph: "call" },
                            { label: "Contatos", glyph: "contacts" }]
                    Rectangle {
                        required property var modelData
                        required property int index
                        readonly property bool active: wide.st.tabIndex === index
                        objectName: "railTab-" + index
                        Layout.alignment: Qt.AlignHCenter
                        width: 52
                        height: 52
                        radius: 14
                        color: active ? Qt.rgba(0.239, 0.545, 1, 0.16) : "transparent"
                        Icon {
                            anchors.centerIn: parent
                            name: modelData.glyph
                            size: 26
                            color: active ? Theme.accent : "#A3A3A3"
                        }
                        MissedBadge {
                            objectName: index === 1 ? "missedBadgeWide" : ""
                            visible: index === 1 && text.length > 0
                            x: parent.width - width + 2
                            y: 2
                            text: index === 1 ? wide.home.calls.badgeText(wide.home.calls.missedCount, true) : ""
                        }
                        // As the icon buttons': a press spends the tip until the pointer comes back.
                        property bool tipSpent: false
                        ToolTip.text: modelData.label
                        ToolTip.visible: railHover.hovered && visible && !tipSpent
                        ToolTip.timeout: 5000
                        HoverHandler {
                            id: railHover
                            onHoveredChanged: if (!hovered) parent.tipSpent = false
                        }
                        TapHandler {
                            onPressedChanged: if (pressed) parent.tipSpent = true
                            onTapped: wide.st.setTabIndex(index)
                        }
                    }
                }
                Item { Layout.fillHeight: true }
                ToolButton {
                    objectName: "railLockButton"
                    Layout.alignment: Qt.AlignHCenter
                    ToolTip.text: "Bloquear"
                    ToolTip.visible: hovered && visible
                    ToolTip.timeout: 5000
                    contentItem: Item { LockGlyph { anchors.centerIn: parent; size: 20; color: "#F5B83D" } }
                    onClicked: wide.home.lockNow()
                }
                MyAvatarButton {
                    objectName: "myAvatarButton"
                    Layout.alignment: Qt.AlignHCenter
                    radius: 18
                    settingsPage: wide.home.settingsPage
                }
            }
        }
        Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: "#2E2E2E" }

        // List pane.
        Rectangle {
            objectName: "homeListPane"
            Layout.fillHeight: true
            implicitWidth: 360
            color: "#1C1C1C"
            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                Item {
                    Layout.fillWidth: true
                    implicitHeight: 60
                    readonly property bool conversationSelection: wide.st.tabIndex === 0
                                                                  && wide.st.selectedConversations.length > 0
                    readonly property bool contactSelection: wide.st.tabIndex === 2 && wide.st.selectedContacts.length > 0
                    RowLayout {
                        id: conversationSelectionBar
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 4
                        visible: parent.conversationSelection
                        IconButton {
                            id: cancelConversationSelection
                            implicitWidth: 40
                            iconName: "close"
                            tip: "Cancelar seleção"
                            onClicked: wide.st.clearConversationSelection()
                        }
                        Label {
                            id: conversationSelectionTitle
                            objectName: "wideConversationSelectionTitle"
                            Layout.fillWidth: true
                            text: wide.home.selectionActions.title
                            font.bold: true
                            font.pixelSize: 16
                            color: "white"
                            elide: Text.ElideRight
                        }
                        SelectionActionButtons {
                            home: wide.home
                            wideLayout: true
                            room: conversationSelectionBar.width - cancelConversationSelection.width
                                  - conversationSelectionTitle.implicitWidth - 2 * conversationSelectionBar.spacing
                        }
                    }
                    // A selection one can make here can be acted on here.
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 8
                        anchors.rightMargin: 4
                        visible: parent.contactSelection
                        IconButton { iconName: "close"; tip: "Cancelar seleção"; onClicked: wide.st.clearContactSelection() }
                        Label {
                            objectName: "wideContactSelectionTitle"
                            Layout.fillWidth: true
                            text: wide.st.selectedContacts.length + " selecionado(s)"
                            font.bold: true
                            font.pixelSize: 16
                            color: "white"
                        }
                        ContactSelectionButtons { home: wide.home }
                    }
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 18
                        anchors.rightMargin: 6
                        visible: !parent.conversationSelection && !parent.contactSelection
                        readonly property var titles: ["Conversas", "Ligações", "Contatos"]
                        readonly property var tips: ["Nova conversa", "Nova Chamada", "Adicionar Contato"]
                        readonly property var glyphs: ["edit", "add_call", "person_add"]
                        Label {
                            objectName: "listPaneTitle"
                            Layout.fillWidth: true
                            text: parent.titles[wide.st.tabIndex]
                            font.bold: true
                            font.pixelSize: 20
                            color: Theme.text
                        }
                        IconButton {
                            objectName: "listPaneAction"
                            iconName: parent.glyphs[wide.st.tabIndex]
                            tip: parent.tips[wide.st.tabIndex]
                            onClicked: {
                                if (wide.st.tabIndex === 0) wide.home.showNewConversationSheet()
                                else if (wide.st.tabIndex === 1) wide.home.showNewCallSheet()
                                else wide.home.addContact("")
                            }
                        }
                    }
                }
                SearchBar {
                    home: wide.home
                    Layout.fillWidth: true
                    Layout.leftMargin: 12
                    Layout.rightMargin: 12
                    Layout.bottomMargin: 8
                }
                StackLayout {
                    id: lists
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    currentIndex: wide.st.tabIndex
                    ConversationsTab { home: wide.home }
                    // The other tabs are built the first time they are shown, then kept.
                    Loader { id: callsTabLoader; active: false; sourceComponent: CallsTab { home: wide.home } }
                    Loader { id: contactsTabLoader; active: false; sourceComponent: ContactsTab { home: wide.home } }
                    function openCurrent() {
                        if (currentIndex === 1) callsTabLoader.active = true
                        else if (currentIndex === 2) contactsTabLoader.active = true
                    }
                    Component.onCompleted: openCurrent()
                    onCurrentIndexChanged: { openCurrent(); fadeList.restart() }
                    NumberAnimation { id: fadeList; target: lists; property: "opacity"; from: 0; to: 1; duration: 200 }
                }
            }
        }
        Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: "#2E2E2E" }

        // Stage.
        Item {
            id: stage
            objectName: "homeStage"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            readonly property string identity: wide.st.tabIndex + "|" + wide.st.selectedConversationId + "|"
                                               + wide.st.selectedCallId + "|" + wide.st.selectedContactId
            readonly property string content: {
                wide.home.revision
                if (wide.st.tabIndex === 0)
                    return wide.st.selectedConversationId.length > 0
                           && wide.home.hasConversation(wide.st.selectedConversationId) ? "chat" : "conversationsPlaceholder"
                if (wide.st.tabIndex === 1)
                    return wide.st.selectedCallId.length > 0
                           && wide.home.calls.entry(wide.st.selectedCallId).key !== undefined ? "call" : "callsPlaceholder"
                return wide.st.selectedContactId.length > 0 && wide.home.hasContactDetail(wide.st.selectedContactId)
                       ? "contact" : "contactsPlaceholder"
            }
            Loader {
                id: stageLoader
                objectName: "stage-" + stage.content
                width: parent.width
                height: parent.height
                sourceComponent: {
                    switch (stage.content) {
                    case "chat": return stageChat
                    case "call": return stageCall
                    case "contact": return stageContact
                    case "callsPlaceholder": return callsPlaceholder
                    case "contactsPlaceholder": return contactsPlaceholder
                    default: return conversationsPlaceholder
                    }
                }
            }
            onIdentityChanged: slideIn.restart()
            onContentChanged: slideIn.restart()
            ParallelAnimation {
                id: slideIn
                NumberAnimation { target: stageLoader; property: "opacity"; from: 0; to: 1; duration: 220; easing.type: Easing.OutCubic }
                NumberAnimation { target: stageLoader; property: "x"; from: 24; to: 0; duration: 220; easing.type: Easing.OutCubic }
            }
        }

        // Side panel.
        Rectangle {
            id: side
            objectName: "homeSidePanel"
            Layout.fillHeight: true
            implicitWidth: wide.sidePanelOpen ? wide.sidePanelWidth : 0
            Behavior on implicitWidth { NumberAnimation { duration: 220; easing.type: Easing.OutCubic } }
            clip: true
            color: "#1C1C1C"
            Rectangle { anchors.left: parent.left; height: parent.height; width: 1; color: "#2E2E2E"; visible: side.width > 0 }
            Loader {
                id: sideLoader
                x: 1
                width: wide.sidePanelWidth - 1
                height: parent.height
                readonly property string identity: (wide.st.sidePanel.type || "") + "|" + (wide.st.sidePanel.id || "")
                sourceComponent: wide.st.sidePanel.type === "group" ? sideGroup
                               : wide.st.sidePanel.type === "contact" ? sideContact : null
                onIdentityChanged: sideIn.restart()
            }
            ParallelAnimation {
                id: sideIn
                NumberAnimation { target: sideLoader; property: "opacity"; from: 0; to: 1; duration: 220; easing.type: Easing.OutCubic }
                NumberAnimation { target: sideLoader; property: "x"; from: 25; to: 1; duration: 220; easing.type: Easing.OutCubic }
            }
        }
    }

    Component {
        id: stageChat
        // One screen per conversation key: a switch discards the old chat's screen with its input,
        // edit, recording and upload, and the new one runs every opening step of its own.
        Item {
            Repeater {
                model: [wide.st.selectedConversationId]
                ChatScreen {
                    required property string modelData
                    width: parent ? parent.width : 0
                    height: parent ? parent.height : 0
                    chatSource: wide.home.chatSource
                    conversationKey: modelData
                    conversationName: (wide.home.conversationName(modelData) || "")
                    embedded: true
                    closeCallback: function() { wide.st.selectedConversationId = ""; wide.st.closeSidePanel() }
                    openTargetCallback: function(target) { wide.st.toggleSidePanel(target.type, target.id, target.name || "") }
                }
            }
        }
    }
    Component {
        id: stageCall
        CallDetailPane { home: wide.home; entry: wide.home.calls.entry(wide.st.selectedCallId) }
    }
    Component {
        id: stageContact
        ContactDetailScreen {
            accountKey: wide.st.selectedContactId
            fallbackName: wide.home.contactFallbackName(wide.st.selectedContactId)
            closeCallback: function() { wide.st.selectedContactId = "" }
            openChatCallback: function(conversation) { wide.st.showConversation(conversation.id || conversation) }
        }
    }
    Component { id: conversationsPlaceholder; ConversationsPlaceholder { home: wide.home } }
    Component { id: callsPlaceholder; CallsPlaceholder { home: wide.home } }
    Component { id: contactsPlaceholder; ContactsPlaceholder { home: wide.home } }
    Component {
        id: sideGroup
        GroupDetailScreen {
            groupId: wide.st.sidePanel.id
            closeCallback: function() { wide.st.closeSidePanel() }
            memberOpenCallback: function(key, name) { wide.st.setSidePanel("contact", key, name) }
        }
    }
    Component {
        id: sideContact
        ContactDetailScreen {
            accountKey: wide.st.sidePanel.id
            fallbackName: wide.st.sidePanel.name || ""
            closeCallback: function() { wide.st.closeSidePanel() }
            openChatCallback: function(conversation) { wide.st.showConversation(conversation.id || conversation) }
        }
    }
}
