import QtQuick
import Brindamel.Screens.Home
import QtQuick.Controls
import QtQuick.Window
import Brindamel.Theme
import Brindamel.Widgets
import Brindamel.Screens.Chat
import Brindamel.Screens.Calls
import Brindamel.Screens.Contacts
import Brindamel.Screens.Groups
import Brindamel.Screens.Settings

// The home screen of an account with an identity: the conversations, calls and contacts tabs,
// narrow below 840 logical pixels of window width and wide from there on, both over one state.
Page {
    id: screen
    objectName: "homeScreen"
    background: Rectangle { color: Theme.windowBackground }

    // The account it shows: the running account's service unless one is handed in.
    property HomeSource source: null
    Component { id: serviceSource; ServiceHomeSource {} }
    // The account its chats read: the running account's service unless one is handed in.
    property var chatSource: null
    // The root view's security service.
    property QtObject security: null
    property Item navigator: AppNavigatorKey.navigator
    readonly property real windowWidth: Window.window ? Window.window.width : width
    readonly property bool wide: homeState.isWide(windowWidth)

    property alias state: homeState
    property alias controller: homeController
    property alias conversations: conversationModel
    property alias calls: callModel
    property alias contacts: contactModel
    property alias selectionActions: actions
    property alias router: callRouter
    property alias actions: homeActions

    HomeState { id: homeState }

    // Escape leaves a selection first, however it was made (a long press, a right-click); with
    // none it goes on to the navigator.
    Keys.onEscapePressed: (event) => {
        const selecting = homeState.selectedConversations.length > 0 || homeState.selectedContacts.length > 0
        if (selecting) {
            homeState.clearConversationSelection()
            homeState.clearContactSelection()
        }
        event.accepted = selecting
    }

    // Rises with every change of the account, for what the screen reads outside the models.
    property int revision: 0
    Connections {
        target: screen.source
        function onChanged() { screen.revision += 1 }
    }

    ConversationListModel { id: conversationModel; source: screen.source; query: homeState.searchQuery }
    CallLogModel { id: callModel; source: screen.source; query: homeState.searchQuery; missedOnly: homeState.missedOnly }
    ContactsModel { id: contactModel; source: screen.source; query: homeState.searchQuery }

    ConversationSelectionActions {
        id: actions
        source: screen.source
        state: homeState
        onAddContactRequested: (key) => screen.addContact(key)
        onContactDetailsRequested: (key, name) => screen.pushContactDetail(key, name)
        onGroupDetailsRequested: (groupId) => screen.push(groupDetailPage, { groupId: groupId })
        onDeleteRequested: {
            const dialog = deleteConversationsDialog.createObject(screen, { texts: actions.deleteTexts() })
            dialog.open()
        }
        onDeleted: (count, message) => SnackBars.show(message)
    }

    HomeController {
        id: homeController
        source: screen.source
        security: screen.security
        onConversationRequested: (key) => {
            if (screen.navigator) screen.navigator.pop(null)
            homeState.setTabIndex(0)
            if (screen.wide) homeState.selectedConversationId = key
            else screen.openChat(key)
        }
        onContactLinkRequested: (text) => screen.openContactPreview(text)
        onUpdateDialogRequested: (force) => { if (force) UpdateDialogs.show(screen); else UpdateDialogs.showIfDue(screen) }
        onNoticeRequested: (text) => SnackBars.show(text)
    }

    IncomingCallRouter {
        id: callRouter
        source: screen.source
        navigator: screen.navigator
        callPage: Component {
            CallScreen {
                readonly property var route: callRouter.route
                conversationId: route.conversationId
                conversationName: route.name
                peer: route.caller
                isVideo: route.isVideo
                incoming: true
                autoAccept: route.autoAccept
                callId: route.id
                reattach: false
            }
        }
        groupRingPage: Component {
            GroupRingScreen {
                readonly property var route: callRouter.route
                caller: route.caller
                ringId: route.id
                groupId: route.groupId
                autoAccept: route.autoAccept
                // After the frame the ring page leaves in, from whatever the root navigator is then.
                onEnterRoom: function(groupId) {
                    Qt.callLater(function() {
                        if (AppNavigatorKey.navigator) CallRoutes.join(AppNavigatorKey.navigator, groupId)
                    })
                }
            }
        }
    }

    Component.onCompleted: {
        if (!source) source = serviceSource.createObject(screen)
        Qt.callLater(homeController.afterFirstFrame)
    }

    // --- Pages -------------------------------------------------------------------------------

    Component { id: chatPage; ChatScreen { chatSource: screen.chatSource } }
    Component { id: contactDetailPage; ContactDetailScreen {} }
    Component { id: groupDetailPage; GroupDetailScreen {} }

    function push(component, properties) {
        if (screen.navigator) screen.navigator.push(component, properties)
    }
    // The conversation as a new page, in either layout.
    // A row can ask after its model let it go (an account switched or a list rebuilt under the
    // press): with no key there is nothing to open, and a missing name falls back to the key's.
    function openChat(key) {
        if (!key) return
        push(chatPage, { conversationKey: key, conversationName: homeActions.conversationName(key).name || "" })
    }
    function pushContactDetail(key, name) {
        if (!key) return
        push(contactDetailPage, { accountKey: key, fallbackName: name || "" })
    }
    function openContactPreview(text) {
        if (!screen.navigator) return
        ContactPreviewRoutes.openFromPayload(screen.navigator, text, screen.source.canPreviewContact(text))
    }
    // With a key: straight to the preview. Without: the add-contact dialog.
    function addContact(prefillKey) {
        if (prefillKey && prefillKey.length > 0) openContactPreview(prefillKey)
        else addContactDialog.createObject(screen).open()
    }
    function startCall(key, name, type) {
        CallRoutes.start(screen, key, name, type)
    }

    HomeActions {
        id: homeActions
        source: screen.source
        onGroupOpened: (key) => screen.openChat(key)
    }

    // --- Layouts -----------------------------------------------------------------------------

    Loader {
        id: layout
        objectName: screen.wide ? "homeWide" : "homeNarrow"
        anchors.fill: parent
        sourceComponent: screen.wide ? wideLayout : narrowLayout
    }
    Component { id: narrowLayout; HomeNarrowLayout { home: screen } }
    Component { id: wideLayout; HomeWideLayout { home: screen } }
    // The settings page goes on the root navigator and outlives the layout that pushed it: made
    // in a layout's context, it would lose its context (and its open dialogs their transitions)
    // when a resize across the threshold rebuilds that layout.
    readonly property Component settingsPage: Component { SettingsScreen {} }

    // --- Sheets and dialogs ------------------------------------------------------------------

    Component { id: deleteConversationsDialog; DeleteConversationsDialog { home: screen } }
    Component { id: addContactDialog; AddContactDialog { home: screen } }
    Component { id: newConversationSheet; NewConversationSheet { home: screen } }
    Component { id: newCallSheet; NewCallSheet { home: screen } }
    Component { id: createGroupDialog; CreateGroupDialog { home: screen } }
    Component { id: editContactDialog; EditContactDialog { home: screen } }
    Component { id: deleteContactsDialog; DeleteContactsDialog { home: screen } }

    function showNewConversationSheet() { newConversationSheet.createObject(screen).open() }
    function showNewCallSheet() { newCallSheet.createObject(screen).open() }
    function showCreateGroupDialog() { createGroupDialog.createObject(screen).open() }
    function showEditContactDialog(key) {
        const contact = homeActions.contact(key)
        if (contact.key) editContactDialog.createObject(screen, { contact: contact }).open()
    }
    function showDeleteContactsDialog(keys, single) {
        deleteContactsDialog.createObject(screen, { keys: keys, single: single,
                                                  name: single ? homeActions.contact(keys[0]).name : "" }).open()
    }
    function lockNow() { homeController.lockNow() }
    function contactInfo(key) { return homeActions.contact(key) }
    function callName(key, fallback) { return homeActions.callName(key, fallback) }
    function hasConversation(key) { return homeActions.hasConversation(key) }
    function conversationName(key) { return homeActions.conversationName(key).name }
    // A saved contact, or an account seen on the local network, which the detail page serves too.
    function hasContactDetail(key) {
        return homeActions.contact(key).key !== undefined || contactModel.row(key).key !== undefined
    }
    function contactFallbackName(key) {
        const contact = homeActions.contact(key)
        if (contact.key !== undefined) return contact.name
        const row = contactModel.row(key)
        return row.key !== undefined ? row.name : ""
    }
    // A row tapped in the wide layout: the stage shows it, and an open side panel follows it.
    function selectConversationInStage(key, saved, groupId, peer, name) {
        homeState.selectedConversationId = key
        if (homeState.sidePanel.type === undefined) return
        if (saved) homeState.closeSidePanel()
        else if (groupId.length > 0) homeState.setSidePanel("group", groupId, "")
        else homeState.setSidePanel("contact", peer, name)
    }
    // The contact's chat, made when there is none, as a new page in either layout.
    function openChatWithContact(key, name) {
        const conversationKey = homeActions.openConversationWith(key, name)
        push(chatPage, { conversationKey: conversationKey, conversationName: homeActions.callName(key, name) })
    }
}
