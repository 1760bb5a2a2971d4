import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Brindamel.Theme
import Brindamel.Widgets

// Below 840 logical pixels: app bar, search, one swipeable page per tab (kept alive), bottom
// navigation and the floating button.
Item {
    id: narrow
    objectName: "homeNarrowLayout"
    property var home
    readonly property var st: home.state
    readonly property bool selectingConversations: st.selectedConversations.length > 0
    readonly property bool selectingContacts: st.selectedContacts.length > 0
    property bool animateNextSwitch: false

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // App bar: a conversation selection, a contact selection, or the title and status.
        Rectangle {
            objectName: "homeAppBar"
            Layout.fillWidth: true
            implicitHeight: 60
            color: narrow.st.selecting ? "#1C1C1C" : Theme.windowBackground

            RowLayout {
                id: conversationSelectionBar
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                spacing: 4
                visible: narrow.selectingConversations
                IconButton {
                    id: cancelConversationSelection
                    objectName: "cancelConversationSelection"
                    implicitWidth: 40
                    iconName: "close"
                    tip: "Cancelar seleção"
                    onClicked: narrow.st.clearConversationSelection()
                }
                Label {
                    id: conversationSelectionTitle
                    objectName: "conversationSelectionTitle"
                    Layout.fillWidth: true
                    text: narrow.home.selectionActions.title
                    font.pixelSize: 18
                    font.bold: true
                    color: "white"
                    elide: Text.ElideRight
                }
                SelectionActionButtons {
                    home: narrow.home
                    wideLayout: false
                    room: conversationSelectionBar.width - cancelConversationSelection.width
                          - conversationSelectionTitle.implicitWidth - 2 * conversationSelectionBar.spacing
                }
            }

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 8
                spacing: 4
                visible: narrow.selectingContacts
                readonly property var only: narrow.st.selectedContacts.length === 1
                                            ? narrow.home.contactInfo(narrow.st.selectedContacts[0]) : ({})
                IconButton {
                    objectName: "cancelContactSelection"
                    iconName: "close"
                    tip: "Cancelar seleção"
                    onClicked: narrow.st.clearContactSelection()
                }
                Label {
                    objectName: "contactSelectionTitle"
                    Layout.fillWidth: true
                    text: narrow.st.selectedContacts.length + " selecionado(s)"
                    font.pixelSize: 18
                    font.bold: true
                    color: "white"
                }
                ContactSelectionButtons { home: narrow.home }
            }

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 8
                spacing: 4
                visible: !narrow.st.selecting
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: "Brindamel"; font.bold: true; font.pixelSize: 20; color: Theme.text }
                    RelayStatusLine { home: narrow.home; Layout.fillWidth: true }
                }
                ToolButton {
                    objectName: "homeLockButton"
                    ToolTip.text: "Bloquear Agora"
                    ToolTip.visible: hovered && visible
                    ToolTip.timeout: 5000
                    contentItem: Item { LockGlyph { anchors.centerIn: parent; size: 18; outline: true; color: Theme.text } }
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    FocusRing { radius: height / 2 }
                    onClicked: narrow.home.lockNow()
                }
                MyAvatarButton {
                    objectName: "myAvatarButton"
                    radius: 16
                    settingsPage: narrow.home.settingsPage
                }
            }
        }

        SearchBar {
            home: narrow.home
            visible: !narrow.st.selecting
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
        }

        SwipeView {
            id: pages
            objectName: "homePages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            interactive: !narrow.st.selecting
            // The pages are no stop of their own (the focus would rest on the page, unmarked, where
            // Enter does nothing): Tab goes straight to the controls inside the shown one.
            focusPolicy: Qt.NoFocus
            activeFocusOnTab: false
            onCurrentIndexChanged: narrow.st.pageChanged(currentIndex)

            // The tabs beside the shown one stay out of the keyboard's reach. The calls and the
            // contacts are built the first time they are shown or swiped towards, then kept: the
            // layout is made afresh each time the window narrows.
            ConversationsTab { home: narrow.home; enabled: SwipeView.isCurrentItem }
            Loader {
                enabled: SwipeView.isCurrentItem
                active: SwipeView.isCurrentItem || narrow.comingInto(SwipeView.index, SwipeView.isNextItem || SwipeView.isPreviousItem)
                onActiveChanged: if (active) active = true
                sourceComponent: CallsTab { home: narrow.home }
            }
            Loader {
                enabled: SwipeView.isCurrentItem
                active: SwipeView.isCurrentItem || narrow.comingInto(SwipeView.index, SwipeView.isNextItem || SwipeView.isPreviousItem)
                onActiveChanged: if (active) active = true
                sourceComponent: ContactsTab { home: narrow.home }
            }

            Component.onCompleted: narrow.jumpTo(narrow.st.tabIndex)
        }

        HomeBottomBar {
            Layout.fillWidth: true
            home: narrow.home
            onTabChosen: (index) => { narrow.animateNextSwitch = true; narrow.st.setTabIndex(index); narrow.animateNextSwitch = false }
        }
    }

    RoundButton {
        id: fab
        objectName: "homeFab"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 16
        anchors.bottomMargin: 80
        width: 56
        height: 56
        enabled: !narrow.st.selecting
        // As the chat's jump-down button: the way out stops at 0 instead of overshooting into a
        // mirrored button, which the software renderer cannot draw that small.
        property real shown: narrow.st.selecting ? 0 : 1
        Behavior on shown { NumberAnimation { duration: 200; easing.type: Easing.OutBack } }
        scale: Math.max(0, shown)
        visible: scale > 0
        Material.background: Theme.accent
        // By keyboard as by pointer: Enter acts too, and the ring shows where the focus is.
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        FocusRing { radius: width / 2 }
        readonly property var tooltips: ["Nova conversa", "Nova chamada", "Adicionar contato"]
        readonly property var glyphs: ["edit", "add_call", "person_add"]
        ToolTip.text: tooltips[narrow.st.tabIndex]
        ToolTip.visible: hovered && visible
        ToolTip.timeout: 5000
        contentItem: Icon {
            id: fabGlyph
            name: fab.glyphs[narrow.st.tabIndex]
            color: "white"
            size: 26
        }
        onClicked: {
            if (narrow.st.tabIndex === 0) narrow.home.showNewConversationSheet()
            else if (narrow.st.tabIndex === 1) narrow.home.showNewCallSheet()
            else narrow.home.addContact("")
        }
        Connections {
            target: narrow.st
            function onTabIndexChanged() { fabTurn.restart() }
        }
        ParallelAnimation {
            id: fabTurn
            NumberAnimation { target: fabGlyph; property: "rotation"; from: 270; to: 360; duration: 220 }
            NumberAnimation { target: fabGlyph; property: "scale"; from: 0; to: 1; duration: 220 }
        }
    }

    // The page view follows the tab: animated from the bottom bar, at once otherwise.
    Connections {
        target: narrow.st
        function onTabIndexChanged() {
            if (narrow.animateNextSwitch) narrow.animateTo(narrow.st.tabIndex)
            else narrow.jumpTo(narrow.st.tabIndex)
        }
    }

    // Whether the page at `index` is about to show: the pages are swiped with it beside the shown
    // one, or they slide to it.
    function comingInto(index, beside) {
        return (pages.contentItem.moving && beside) || (slide.running && (beside || slide.page === index))
    }
    function jumpTo(index) {
        if (Math.round(pages.contentItem.contentX / Math.max(1, pages.width)) === index && pages.currentIndex === index)
            return
        const duration = pages.contentItem.highlightMoveDuration
        pages.contentItem.highlightMoveDuration = 0
        pages.currentIndex = index
        pages.contentItem.highlightMoveDuration = duration
    }
    function animateTo(index) {
        if (pages.currentIndex === index) return
        narrow.st.setPageAnimating(true)
        slide.to = index * pages.width
        slide.page = index
        slide.restart()
    }
    NumberAnimation {
        id: slide
        property int page: 0
        target: pages.contentItem
        property: "contentX"
        duration: 300
        easing.type: Easing.InOutCubic
        onStopped: {
            narrow.jumpTo(slide.page)
            narrow.st.setPageAnimating(false)
        }
    }
}
