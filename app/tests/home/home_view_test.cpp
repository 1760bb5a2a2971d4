// The home screen on a real engine and window over an account held in plain fields: both
// layouts and the resize between them, the empty tabs, the missed-call badge, the relay status,
// the delete dialog, a tapped notification's conversation and an incoming call. Under xvfb-run
// the screens are saved to home-shots/ in the build folder and checked by texts and pixels.
#include "attach_fakes.h"
#include "chat_media_fakes.h"
#include "fake_chat_source.h"
#include "fake_home_source.h"
#include "ui_test_support.h"

#include "screens/Chat/chat_attachments.h"
#include "screens/Chat/chat_view_model.h"
#include "screens/Home/home_controller.h"
#include "screens/Home/home_state.h"
#include "services/notification_service.h"
#include "widgets/live_routes.h"
#include "widgets/snack_bars.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::FakeHomeSource;
using testing::accountKey;
using testing::groupChat;
using testing::message;
using testing::oneToOne;

// Builds a window with the home screen inside a root navigator, feeds it from a fake account and
// checks what appears. A test sets fields of the account, calls notify() and polls with settle
// until the expected item or text turns up. It navigates through HomeState, through QML functions
// and signals invoked by name, or through key and mouse events. Items are found by object name, so
// a name changed in QML has to change here too. Saving pictures and checking their colours need
// the xcb platform, which this function detects; elsewhere those parts are skipped.
bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

// Polls about every 10 ms while the event loop runs, and tests the condition before the first
// wait, so one that already holds returns at once. A predicate that is constantly false turns the
// call into a fixed pause, whose false result the callers ignore.
template <typename Predicate>
bool settle(Predicate done, int timeoutMs = 60000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    // Deletes objects that were handed to deleteLater, so conditions waiting for a closed popup or
    // page to disappear can come true.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(10);
  }
  return true;
}

// A window with the home screen inside the root navigator, as the application has it.
struct HomeWindow {
  // `stack` is the root navigator's type: the plain StackView, or the program's Navigator with
  // its keys.
  explicit HomeWindow(int width, int height = 720, const QString& stack = QStringLiteral("StackView")) {
    HomeController::skipStartupUpdateCheckForTesting(true);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(width, height);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, 3000));
    QQmlComponent component(&engine);
    component.setData(QStringLiteral(R"(
      import QtQuick
      import QtQuick.Controls
      import QtQuick.Controls.Material
      import Brindamel.Widgets
      import Brindamel.Screens.Home
      %1 {
        id: navigator
        objectName: "rootNavigator"
        property var account
        Material.theme: Material.Dark
        initialItem: HomeScreen { source: navigator.account; navigator: navigator }
        // Through the engine's own singleton, as the program sets it.
        Component.onCompleted: AppNavigatorKey.navigator = navigator
      })").arg(stack).toUtf8(), QUrl(QStringLiteral("qrc:/home_test.qml")));
    // Creation is split in two so that the account property is in place before completeCreate
    // finishes the bindings and runs Component.onCompleted. The initial HomeScreen takes its
    // source from that property.
    root = qobject_cast<QQuickItem*>(component.beginCreate(engine.rootContext()));
    EXPECT_NE(root, nullptr) << component.errorString().toStdString();
    root->setProperty("account", QVariant::fromValue<QObject*>(&source));
    // The visual parent puts the screen into the window; the QObject parent set next is a separate
    // relation that governs lifetime.
    root->setParentItem(window.contentItem());
    root->setParent(window.contentItem());
    component.completeCreate();
    root->setSize(window.size());
    // Follows width changes alone, which suffices because resize() below keeps the height. With
    // root as context object the connection ends when root is deleted.
    QObject::connect(&window, &QWindow::widthChanged, root, [this] { root->setSize(window.size()); });
    AppNavigatorKey::instance().setNavigator(root);
    home = root->findChild<QQuickItem*>(QStringLiteral("homeScreen"));
    EXPECT_NE(home, nullptr);
    // The screen's own state object. Tests change tabs, selections and search through it as well
    // as reading it back.
    state = home->property("state").value<HomeState*>();
    settle([] { return false; }, 100);
  }
  // Deleted before the members go, so the QML tree is torn down while the window, the engine and
  // the account it is bound to still exist.
  ~HomeWindow() { delete root; }

  void resize(int width) {
    window.resize(width, window.height());
    // The window system may apply a new size later, so the width is awaited before the pause that
    // lets the layout follow.
    settle([&] { return window.width() == width; });
    settle([] { return false; }, 100);
  }
  // By object name, through the visual tree (delegates have no object parent) and open popups.
  QQuickItem* find(const QString& name) const {
    // Searches depth first and returns the first match, hidden or not. Tests that care about
    // visibility therefore check isVisible() themselves.
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
      if (item->objectName() == name) return item;
      for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = walk(child)) return found;
      }
      return nullptr;
    };
    return walk(window.contentItem());
  }
  // The texts of the visible items, in tree order.
  QStringList texts() const {
    QStringList found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      // A hidden or fully transparent item ends the walk for its whole subtree, so texts of
      // inactive pages are not reported.
      if (!item->isVisible() || item->opacity() == 0) return;
      const QVariant text = item->property("text");
      // Other types have a text property too, such as buttons and input fields. Accepting just
      // QQuickText reports what is drawn as a label and leaves out what is typed into a field.
      if (text.isValid() && !text.toString().isEmpty() && item->inherits("QQuickText")) found << text.toString();
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(window.contentItem());
    for (QObject* popup : window.contentItem()->findChildren<QObject*>()) {
      if (!popup->inherits("QQuickPopup") || !popup->property("visible").toBool()) continue;
      // Starts from the parent of the popup's content, so that a title or button row beside the
      // content is read as well.
      if (auto* content = popup->property("contentItem").value<QQuickItem*>()) walk(content->parentItem());
    }
    return found;
  }
  bool showsText(const QString& text) const {
    // Kept in a variable because begin() and end() must come from the same list; each call to
    // texts() builds a new one.
    const QStringList all = texts();
    // A partial match is enough: asking for "Ana" is also satisfied by "Ana Maria". Absence checks
    // therefore need a text that no other label contains.
    return std::any_of(all.begin(), all.end(), [&](const QString& t) { return t.contains(text); });
  }
  QImage shot(const QString& name) {
    // Gives running transitions time to end before the window is grabbed.
    settle([] { return false; }, 350);
    QImage image = window.grabWindow();
    if (onScreen()) {
      QDir().mkpath(QStringLiteral(HOME_SHOTS_DIR));
      image.save(QDir(QStringLiteral(HOME_SHOTS_DIR)).filePath(name + QStringLiteral(".png")));
    }
    return image;
  }
  // Whether a named item shows a colour somewhere inside it.
  bool shows(const QImage& image, const QString& name, QRgb colour, int tolerance = 30) const {
    QQuickItem* item = find(name);
    if (!item) return false;
    const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // Item geometry is in logical units and the picture in device pixels. With a ratio of 2, an
    // item from x = 100 to x = 120 covers picture columns 200 to 239.
    const qreal ratio = window.devicePixelRatio();
    const QColor wanted = QColor::fromRgb(colour);
    for (int y = int(box.top() * ratio); y < int(box.bottom() * ratio); ++y) {
      for (int x = int(box.left() * ratio); x < int(box.right() * ratio); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Adds the differences of the three channels, and one pixel within the tolerance is
        // enough. Between 0x6B6B6B and 0x3D8BFF the sum is 46 + 32 + 148 = 226, so the default of
        // 30 keeps the two pill colours apart.
        if (std::abs(c.red() - wanted.red()) + std::abs(c.green() - wanted.green()) +
                std::abs(c.blue() - wanted.blue()) <= tolerance) {
          return true;
        }
      }
    }
    return false;
  }

  // Tests assign its fields directly and then call notify() to announce the change. Being declared
  // before the engine and the window, it is destroyed after both.
  FakeHomeSource source;
  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* root = nullptr;
  QQuickItem* home = nullptr;
  HomeState* state = nullptr;
};

// Uses the same summed channel distance as shows(). The rail's 0x151515 and the list pane's
// 0x1C1C1C differ by 7 per channel, 21 in all, so comparing them needs a tolerance of 12; the
// default of 40 would take one for the other.
bool near(const QColor& a, QRgb b, int tolerance = 40) {
  const QColor c = QColor::fromRgb(b);
  return std::abs(a.red() - c.red()) + std::abs(a.green() - c.green()) + std::abs(a.blue() - c.blue()) <= tolerance;
}

// 800 still gives the narrow layout, while the tests below expect the wide one at 840, so the
// switch lies between those widths.
TEST(HomeScreen, NarrowEmptyAccountAndItsTabs) {
  HomeWindow w(800);
  EXPECT_NE(w.find("homeNarrowLayout"), nullptr);
  // A null result means that the wide layout is not in the tree at all, which is stricter than
  // being hidden.
  EXPECT_EQ(w.find("homeWideLayout"), nullptr);
  EXPECT_TRUE(w.showsText("Brindamel"));
  EXPECT_TRUE(w.showsText("Conectado"));
  EXPECT_TRUE(w.showsText("Nenhuma conversa ainda.\nAdicione um contato para começar."));
  EXPECT_TRUE(w.showsText("Conversas"));
  EXPECT_TRUE(w.showsText("Ligações"));
  w.shot("narrow_800_empty");

  // No relay reachable: the status line turns amber.
  w.source.offline = true;
  w.source.notify();
  EXPECT_TRUE(settle([&] { return w.showsText("Sem conexão com o relay • só rede local"); }));
  // The offline text has to replace the connected one, not appear next to it.
  EXPECT_FALSE(w.showsText("Conectado"));
  const QImage offline = w.shot("narrow_relay_offline");
  if (onScreen()) {
    // Letters are thin and their edges blend with the background, so the tolerance is twice the
    // default.
    EXPECT_TRUE(w.shows(offline, "relayStatusText", 0xF5B83D, 60));
  }
  // Back online, so the tabs that follow are checked with the relay reachable.
  w.source.offline = false;
  w.source.notify();

  w.state->setTabIndex(1);
  EXPECT_TRUE(settle([&] { return w.showsText("Nenhuma chamada recente"); }));
  EXPECT_TRUE(w.showsText("Suas chamadas aparecem aqui."));
  // The badge item exists even with no missed calls and is merely hidden, so it can be looked up
  // before there is anything to count.
  EXPECT_EQ(w.find("missedBadgeNarrow")->isVisible(), false);
  w.shot("narrow_calls_empty");

  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Three missed incoming calls, one minute apart. They are the ones the badge has to count.
  for (int i = 0; i < 3; ++i) {
    w.source.log.append(CallRecord{.callId = QString::number(i), .peerId = accountKey(QString::number(i)),
                                   .peerName = "Pessoa " + QString::number(i), .direction = CallDirection::incoming,
                                   .outcome = CallOutcome::missed, .at = fromMillis(now - i * 60000)});
  }
  // Refused here by my own hand: listed, but nothing I missed.
  w.source.log.append(CallRecord{.callId = "refused", .peerId = accountKey("r"), .peerName = "Recusada aqui",
                                 .direction = CallDirection::incoming, .outcome = CallOutcome::rejected,
                                 .at = fromMillis(now - 1800000)});
  // An outgoing call that the other side rejected. The log now holds five entries, and the badge
  // must still say 3.
  w.source.log.append(CallRecord{.callId = "out", .peerId = accountKey("o"), .peerName = "Saída",
                                 .direction = CallDirection::outgoing, .outcome = CallOutcome::rejected,
                                 .at = fromMillis(now - 3600000), .durationSeconds = 65});
  w.source.notify();
  QQuickItem* badge = w.find("missedBadgeNarrow");
  EXPECT_TRUE(settle([&] { return badge->isVisible(); }));
  EXPECT_EQ(badge->property("text").toString(), QStringLiteral("3"));
  const QImage calls = w.shot("narrow_calls_badge_3");
  if (onScreen()) {
    EXPECT_TRUE(w.shows(calls, "missedBadgeNarrow", 0xFF5A5F));
  }
  EXPECT_TRUE(w.showsText("Pessoa 1"));

  w.state->setTabIndex(2);
  EXPECT_TRUE(settle([&] { return w.showsText("Nenhum contato salvo ainda"); }));
  EXPECT_TRUE(w.showsText("Procurando na rede local\u2026"));
  EXPECT_TRUE(w.showsText("MEUS CONTATOS SALVOS (0)"));
  w.shot("narrow_contacts_empty");
}

// The tab, the selection and the search live in HomeState and not in either layout, so they must
// survive one layout being replaced by the other.
TEST(HomeScreen, WidePlaceholderAndAResizeAcrossKeepingTheState) {
  HomeWindow w(840);
  EXPECT_TRUE(settle([&] { return w.find("homeWideLayout") != nullptr; }));
  EXPECT_TRUE(settle([&] { return w.showsText("Escolha uma conversa ao lado ou comece uma nova."); }));
  EXPECT_TRUE(w.showsText("Cifrado de ponta a ponta"));
  const QImage wide = w.shot("wide_840_placeholder");
  if (onScreen()) {
    // Both samples need the narrow tolerance of 12, since the two greys are just 21 apart in
    // summed distance.
    EXPECT_TRUE(near(wide.pixelColor(38, 400), 0x151515, 12));   // the rail
    EXPECT_TRUE(near(wide.pixelColor(200, 400), 0x1C1C1C, 12));  // the list pane
  }

  // A contact selection and a search on tab 2, then across the threshold and back.
  const QString ana = accountKey("a");
  w.source.contactList = {Contact::withKey(ana)};
  w.source.notify();
  w.state->setTabIndex(2);
  w.state->setSearchText(QStringLiteral("contato"));
  w.state->toggleContact(ana);
  EXPECT_TRUE(settle([&] { return w.showsText("1 selecionado(s)"); }));  // the wide pane offers the actions too
  w.resize(800);
  EXPECT_TRUE(settle([&] { return w.find("homeNarrowLayout") != nullptr; }));
  EXPECT_EQ(w.state->tabIndex(), 2);
  EXPECT_EQ(w.state->selectedContacts(), QStringList{ana});
  EXPECT_EQ(w.state->searchText(), QStringLiteral("contato"));
  QQuickItem* pages = nullptr;
  // The narrow pages are created anew after the resize and have to start on the tab held in the
  // state. The lookup is repeated inside the condition because it gives null until the layout
  // exists.
  EXPECT_TRUE(settle([&] { return (pages = w.find("homePages")) && pages->property("currentIndex").toInt() == 2; }));
  EXPECT_TRUE(settle([&] { return w.showsText("1 selecionado(s)"); }));
  w.shot("narrow_800_after_resize");
  w.resize(840);
  EXPECT_TRUE(settle([&] { return w.find("homeWideLayout") != nullptr; }));
  // The way back to the wide layout must not drop the selection either.
  EXPECT_EQ(w.state->selectedContacts(), QStringList{ana});
  w.shot("wide_840_back");
}

TEST(HomeScreen, RowsRelayStatusAndTheDeleteDialog) {
  HomeWindow w(1280);
  const qint64 t = QDateTime::currentMSecsSinceEpoch();
  const QString ana = accountKey("a"), beto = accountKey("b");
  // Three messages from the other side, none of them read, give this conversation an unread pill.
  // It is muted below, so the pill's colour can be compared with that of the group.
  Conversation muted = oneToOne(beto, "Beto", {message("um", false, MessageStatus::sent, t - 3000),
                                              message("dois", false, MessageStatus::sent, t - 2000),
                                              message("três", false, MessageStatus::delivered, t - 1000)});
  // The latest messages are at t for Ana, t - 1000 for Beto and t - 5000 for the group, so no two
  // of these rows tie on time.
  w.source.conversationList = {
      Conversation{.id = "saved_messages", .name = "Mensagens salvas", .peer = w.source.own},
      oneToOne(ana, "Ana", {message("Chegou?", true, MessageStatus::read, t)}), muted,
      groupChat("g1", "Família", {message("Bom dia", false, MessageStatus::sent, t - 5000, QString("Tia"))})};
  w.source.groupsById = {{"g1", Group{.id = "g1"}}};
  w.source.muted = {beto};
  w.source.online = {ana};
  w.source.notify();
  // A group row puts the sender's name before the preview, which is how "Bom dia" from Tia becomes
  // "Tia: Bom dia".
  EXPECT_TRUE(settle([&] { return w.showsText("Tia: Bom dia"); }));
  EXPECT_TRUE(w.showsText("Chegou?"));
  w.state->setSelectedConversationId(ana);
  EXPECT_TRUE(settle([&] { return w.find("chatScreen") != nullptr; }));
  // U+2068 and U+2069 are invisible marks that isolate the direction of the text between them.
  // They are removed here so that the name can be compared as plain text.
  EXPECT_EQ(w.find("chatTitle")->property("text").toString().remove(QChar(0x2068)).remove(QChar(0x2069)),
            QStringLiteral("Ana"));
  const QImage rows = w.shot("wide_1280_rows_chat");
  if (onScreen()) {
    // The muted row's unread pill is dim grey, the group's blue.
    EXPECT_TRUE(w.shows(rows, "unreadPill-" + beto, 0x6B6B6B));
    // Finding grey alone would not rule out a blue pill with some grey in it, so the absence of
    // blue is checked as well.
    EXPECT_FALSE(w.shows(rows, "unreadPill-" + beto, 0x3D8BFF));
    EXPECT_TRUE(w.shows(rows, "unreadPill-group_g1", 0x3D8BFF));
  }

  // Closing the embedded chat returns the placeholder.
  QMetaObject::invokeMethod(w.find("chatScreen"), "close");
  EXPECT_TRUE(settle([&] { return w.showsText("Escolha uma conversa ao lado ou comece uma nova."); }));

  // One conversation selected: the delete dialog's texts; cancelling deletes nothing.
  w.state->toggleConversation(ana);
  QQuickItem* deleteButton = nullptr;
  // The button may be missing or hidden until the selection takes effect, so the condition waits
  // for both and keeps the pointer it found.
  EXPECT_TRUE(settle([&] { return (deleteButton = w.find("selectionAction-delete")) && deleteButton->isVisible(); }));
  // Emits the button's clicked signal directly. The handler runs without a mouse event, so
  // position and overlap play no part here.
  QMetaObject::invokeMethod(deleteButton, "clicked");
  EXPECT_TRUE(settle([&] { return w.showsText("Apagar conversa?"); }));
  EXPECT_TRUE(w.showsText("Some deste aparelho e dos seus outros aparelhos."));
  w.shot("wide_delete_one_conversation");
  QMetaObject::invokeMethod(w.find("deleteConversationsCancel"), "clicked");
  EXPECT_TRUE(settle([&] { return !w.showsText("Apagar conversa?"); }));
  // No action reached the account: neither opening the dialog nor cancelling it may leave an
  // entry.
  EXPECT_TRUE(w.source.calls.isEmpty());
}

TEST(HomeScreen, WideSidePanelFollowsTheTappedRow) {
  HomeWindow w(1280);
  const QString ana = accountKey("a");
  w.source.conversationList = {Conversation{.id = "saved_messages", .name = "Mensagens salvas", .peer = w.source.own},
                               oneToOne(ana, "Ana"), groupChat("g1", "Família")};
  w.source.notify();
  w.state->setSelectedConversationId(ana);
  // Opens the panel through the state, as a starting point for the row changes below.
  w.state->setSidePanel(QStringLiteral("contact"), ana, QStringLiteral("Ana"));
  QQuickItem* panel = w.find("homeSidePanel");
  ASSERT_NE(panel, nullptr);
  // The panel item stays in the tree and its width tells whether it is open: 380 when shown, 0
  // when closed.
  EXPECT_TRUE(settle([&] { return panel->width() == 380 && w.find("contactDetailScreen"); }));
  w.shot("wide_side_panel_contact");

  // A group row while the panel is open: the panel follows it; the saved-messages row closes it.
  QMetaObject::invokeMethod(w.home, "selectConversationInStage", Q_ARG(QVariant, QStringLiteral("group_g1")),
                            Q_ARG(QVariant, false), Q_ARG(QVariant, QStringLiteral("g1")),
                            Q_ARG(QVariant, QStringLiteral("group_g1")), Q_ARG(QVariant, QStringLiteral("Família")));
  // The state changes within the call, so it is checked at once. The page that follows from it is
  // built later and has to be awaited.
  EXPECT_EQ(w.state->sidePanel().value("type").toString(), QStringLiteral("group"));
  EXPECT_TRUE(settle([&] { return w.find("groupDetailScreen") != nullptr; }));
  QMetaObject::invokeMethod(w.home, "selectConversationInStage", Q_ARG(QVariant, QStringLiteral("saved_messages")),
                            Q_ARG(QVariant, true), Q_ARG(QVariant, QString()), Q_ARG(QVariant, w.source.own),
                            Q_ARG(QVariant, QStringLiteral("Mensagens salvas")));
  // Saved messages have no details to show, so choosing that row empties the panel's state while
  // the row itself becomes the selected conversation.
  EXPECT_TRUE(w.state->sidePanel().isEmpty());
  EXPECT_TRUE(settle([&] { return panel->width() == 0; }));
  EXPECT_EQ(w.state->selectedConversationId(), QStringLiteral("saved_messages"));
}

TEST(HomeScreen, AddContactDialogTakesTypedOrPastedText) {
  HomeWindow w(800);
  // Called with an empty text, the function opens the dialog that asks for one.
  QMetaObject::invokeMethod(w.home, "addContact", Q_ARG(QVariant, QString()));
  QQuickItem* field = nullptr;
  ASSERT_TRUE(settle([&] { return (field = w.find("addContactField")) != nullptr; }));

  // Blanks only, and an empty clipboard: the dialog stays and nothing opens.
  field->setProperty("text", QStringLiteral("   "));
  QMetaObject::invokeMethod(w.find("addContactProceed"), "clicked");
  // The clipboard outlives a single test, so it is emptied explicitly before the paste button is
  // tried.
  QGuiApplication::clipboard()->clear();
  QMetaObject::invokeMethod(w.find("addContactPaste"), "clicked");
  // A dialog that closed by mistake would need a moment to disappear. Without the pause the next
  // check could still find its field.
  settle([] { return false; }, 100);
  EXPECT_NE(w.find("addContactField"), nullptr);
  // A depth of 1 means that the home screen is the sole page on the root navigator.
  EXPECT_EQ(w.root->property("depth").toInt(), 1);

  // A key on the clipboard: the dialog closes and the key goes to the contact preview. No account
  // runs in this window, so the preview can name nobody and says so instead of opening a page
  // (with a running account it opens: the contact pages' own tests show that).
  const QString key = accountKey("c0");
  // The blanks and the line break around the key stand for a careless copy, which must not keep
  // the dialog from accepting it.
  QGuiApplication::clipboard()->setText(QStringLiteral("  ") + key + QStringLiteral("\n"));
  QMetaObject::invokeMethod(w.find("addContactPaste"), "clicked");
  EXPECT_TRUE(settle([&] { return w.find("addContactField") == nullptr; }));
  // The message is read from the shared SnackBars object, so the check does not depend on how or
  // where it is drawn.
  EXPECT_TRUE(settle([&] {
    return SnackBars::instance().text() ==
           QStringLiteral("Isso não é um contato do Brindamel (QR, link ou chave inválidos).");
  }));
  EXPECT_EQ(w.root->property("depth").toInt(), 1);
}

// Collects the QML engine's warnings (script errors) while it lives.
struct QmlWarnings {
  // Starts with an empty list, because the list is static and would otherwise keep entries from an
  // earlier use.
  QmlWarnings() { previous = qInstallMessageHandler(&QmlWarnings::handle); all().clear(); }
  ~QmlWarnings() { qInstallMessageHandler(previous); }
  // Qt takes a plain function as message handler, with no object attached, so the collected texts
  // have to be reachable without an instance.
  static QStringList& all() {
    static QStringList list;
    return list;
  }
  static void handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // QML errors name the file they come from, and the program's files and the test's own
    // component have qrc: addresses. While this handler is installed nothing is passed on to the
    // previous one, so other messages are dropped.
    if (type != QtDebugMsg && text.contains(QStringLiteral("qrc:"))) all() << text;
  }
  QtMessageHandler previous;
};

TEST(HomeScreen, EverySheetDialogAndPaneOpensWithoutScriptErrors) {
  // Created before the window, so errors raised while the home screen is being built are collected
  // too.
  QmlWarnings warnings;
  HomeWindow w(1280);
  const QString ana = accountKey("a");
  Contact contact = Contact::withKey(ana);
  contact.profileName = QStringLiteral("Ana Maria");
  w.source.contactList = {contact};
  w.source.conversationList = {oneToOne(ana, "Ana")};
  w.source.log = {CallRecord{.callId = "c1", .peerId = ana, .peerName = "Ana", .direction = CallDirection::incoming,
                             .outcome = CallOutcome::missed, .isVideo = true, .at = nowTime(), .durationSeconds = 0}};
  w.source.notify();
  // Each case names a function of the home screen, its arguments, the object name of the popup it
  // opens and a text that popup must show.
  const struct { const char* method; QVariantList arguments; const char* opened; const char* text; } cases[] = {
      {"showNewConversationSheet", {}, "newConversationSheet", "Pelo QR code, link ou ID da pessoa"},
      {"showNewCallSheet", {}, "newCallSheet", "Escolha quem você quer chamar"},
      {"showCreateGroupDialog", {}, "createGroupDialog", "SELECIONAR PARTICIPANTES"},
      {"showEditContactDialog", {ana}, "editContactDialog", "o nome que a pessoa escolheu"},
      {"showDeleteContactsDialog", {QVariant(QStringList{ana}), true}, "deleteContactsDialog", "da sua lista de contatos salvos?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    QVariant ignored;
    // An empty QGenericArgument stands for no argument, so the same call serves functions with
    // zero, one or two. Q_ARG keeps a pointer to its value, which stays valid because the values
    // live in cases.
    QGenericArgument a0 = c.arguments.size() > 0 ? Q_ARG(QVariant, c.arguments[0]) : QGenericArgument();
    QGenericArgument a1 = c.arguments.size() > 1 ? Q_ARG(QVariant, c.arguments[1]) : QGenericArgument();
    // QML functions take and return QVariant, so the return slot must be there even though the
    // value is unused. The call gives false when no function matches the name and the arguments.
    ASSERT_TRUE(QMetaObject::invokeMethod(w.home, c.method, Q_RETURN_ARG(QVariant, ignored), a0, a1));
    QObject* popup = nullptr;
    // A popup is a QObject but not an item, so it is looked up among the object children and not
    // with find().
    EXPECT_TRUE(settle([&] { return (popup = w.home->findChild<QObject*>(QString::fromLatin1(c.opened))) != nullptr; }));
    EXPECT_TRUE(settle([&] { return w.showsText(QString::fromUtf8(c.text)); }));
    w.shot(QStringLiteral("popup_") + QString::fromLatin1(c.opened));
    if (popup) QMetaObject::invokeMethod(popup, "close");
    // The old popup has to be gone before the next case starts, so that it neither covers the new
    // one nor adds its texts to the search.
    settle([&] { return w.home->findChild<QObject*>(QString::fromLatin1(c.opened)) == nullptr; });
  }
  // The wide calls tab with a chosen entry shows its detail pane.
  w.state->setTabIndex(1);
  w.state->setSelectedCallId(QStringLiteral("c1"));
  EXPECT_TRUE(settle([&] { return w.showsText("Perdida / Sem Resposta"); }));
  EXPECT_TRUE(w.showsText("Chamada de Vídeo"));
  w.shot("wide_call_detail");
  // The button leads from the call to the chat with the same person: the calls tab gives way to
  // tab 0 with Ana's conversation selected.
  QMetaObject::invokeMethod(w.find("openChatDetail"), "clicked");
  EXPECT_EQ(w.state->tabIndex(), 0);
  EXPECT_EQ(w.state->selectedConversationId(), ana);
  // Checked last, so that a script error from any step above is reported with its text.
  EXPECT_TRUE(QmlWarnings::all().isEmpty()) << QmlWarnings::all().join('\n').toStdString();
}

TEST(HomeScreen, TappedNotificationAndIncomingCallOpenTheirPages) {
  const QString beto = accountKey("b");
  {
    HomeWindow w(800);
    w.source.conversationList = {oneToOne(beto, "Beto", {message("Olá", false, MessageStatus::delivered, 1)})};
    w.source.notify();
    // Set on the shared notification service after the window exists, so the home screen has to
    // react to a change while it is running.
    NotificationService::instance().pendingConversation().set(beto);
    // In the narrow layout the chat is a page of its own, pushed over the home screen, hence a
    // depth of 2.
    EXPECT_TRUE(settle([&] { return w.root->property("depth").toInt() == 2 && w.find("chatScreen"); }));
    EXPECT_EQ(w.state->tabIndex(), 0);
    w.shot("narrow_chat_from_notification");

    // An incoming call from someone without a conversation: one page, named by the key.
    const QString caller = accountKey("99");
    w.source.ringing = RingingCall{.id = "c1", .caller = caller, .isVideo = false, .autoAccept = false, .groupId = std::nullopt};
    w.source.notify();
    // The second notice repeats the same ringing call. It must not open a second page, so the
    // depth below is 3: home, chat and call.
    w.source.notify();
    EXPECT_TRUE(settle([&] { return w.find("callScreen") != nullptr; }));
    EXPECT_EQ(w.root->property("depth").toInt(), 3);
    // With no contact or conversation to give a name, the title is built from the first six
    // characters of the key.
    EXPECT_EQ(w.find("callTitle")->property("text").toString().remove(QChar(0x2068)).remove(QChar(0x2069)),
              QStringLiteral("Peer ") + caller.left(6) + QStringLiteral("..."));
    // A further notice while the page is open must change nothing either. The pause leaves time
    // for a wrong second page to show up.
    w.source.notify();
    settle([] { return false; }, 100);
    EXPECT_EQ(w.root->property("depth").toInt(), 3);

    // Another call while the first one's page is still finishing: its page takes that place at
    // once, without waiting for another change of the account.
    w.source.ringing = RingingCall{.id = "c2", .caller = caller, .isVideo = false, .autoAccept = false, .groupId = std::nullopt};
    w.source.notify();
    EXPECT_TRUE(settle([&] {
      // The current page is identified by its call id. Looking for any call screen could find the
      // page of c1 while it is still leaving.
      auto* top = w.root->property("currentItem").value<QQuickItem*>();
      return top && top->property("callId").toString() == QStringLiteral("c2");
    }));
    // The page of c2 took the place of the one for c1. Stacking it on top would have made the
    // depth 4.
    EXPECT_EQ(w.root->property("depth").toInt(), 3);
  }
  {
    HomeWindow w(1000);
    w.source.conversationList = {oneToOne(beto, "Beto")};
    w.source.notify();
    // Starts on the calls tab, so that the later check for tab 0 proves the notification switched
    // tabs.
    w.state->setTabIndex(1);
    NotificationService::instance().pendingConversation().set(beto);
    EXPECT_TRUE(settle([&] { return w.find("chatScreen") != nullptr; }));
    EXPECT_EQ(w.state->tabIndex(), 0);
    EXPECT_EQ(w.state->selectedConversationId(), beto);
    EXPECT_EQ(w.root->property("depth").toInt(), 1);  // in the stage, not pushed
  }
}

// The item named `name` inside `within`, through the visual tree.
QQuickItem* findIn(QQuickItem* within, const QString& name) {
  // Accepts null and returns null, so callers can pass on the result of a failed lookup without
  // checking it.
  if (!within) return nullptr;
  if (within->objectName() == name) return within;
  for (QQuickItem* child : within->childItems()) {
    if (QQuickItem* found = findIn(child, name)) return found;
  }
  return nullptr;
}

// The chat screen shown in the wide layout's stage, if any, and its view-model.
QQuickItem* stagePage(HomeWindow& w) {
  return findIn(w.find(QStringLiteral("homeStage")), QStringLiteral("chatScreen"));
}
// Null while no chat page is in the stage, which lets the conditions below wait for one.
ChatViewModel* stageChat(HomeWindow& w) {
  QQuickItem* page = stagePage(w);
  return page ? page->property("viewModel").value<ChatViewModel*>() : nullptr;
}

// Leaves chat A in the middle of four things at once, switches to B and checks that each stayed
// with A or ended with it.
TEST(HomeScreen, WideConversationSwitchGivesTheNewChatItsOwnScreen) {
  // The sound device and the account outlive the window and every chat in it.
  auto io = std::make_unique<testing::FakeAudioIo>();
  // The raw pointer is taken before ownership moves into the audio service. It stays valid as long
  // as that service lives, which is until the end of the test.
  testing::FakeAudioIo* mic = io.get();
  CallAudioService audio(std::move(io), makeSteadyAudioClock());
  const std::unique_ptr<AudioClock> clock = makeSteadyAudioClock();
  // Set for the whole class, so it has to happen before the window creates its first chat
  // view-model.
  ChatViewModel::useAudioForTesting(&audio, clock.get());
  testing::FakeChatSource chats;
  auto account = std::make_shared<testing::FakeChatAccount>();
  // Uploads stay pending until releaseUploads(), which fixes the moment at which A's file gets
  // through.
  account->holdUploads = true;
  chats.pinned = account;
  const QDateTime now = QDateTime::currentDateTime();
  chats.add(QStringLiteral("ana"),
            testing::textMessage("a1", "me", "texto antigo", now.addSecs(-120), true, MessageStatus::read));
  chats.add(QStringLiteral("bia"), testing::textMessage("b1", "bia", "oi?", now.addSecs(-60)));
  {
    HomeWindow w(1280);
    // Replaces the screen's chat source, so that opening, closing and sending are recorded in
    // chats.
    w.home->setProperty("chatSource", QVariant::fromValue<QObject*>(&chats));
    w.source.conversationList = {oneToOne("ana", "Ana"), oneToOne("bia", "Bia")};
    w.source.notify();

    // A: a draft, an edit, a hands-free recording and an upload on its way.
    w.state->setSelectedConversationId(QStringLiteral("ana"));
    ASSERT_TRUE(settle([&] { return stageChat(w) && chats.openedKeys.contains(QStringLiteral("ana")); }, 30000));
    // A QPointer becomes null when its object is deleted, which is how the switch below can tell
    // that A's view-model is really gone.
    QPointer<ChatViewModel> ana = stageChat(w);
    QQuickItem* anaPage = stagePage(w);
    ASSERT_NE(anaPage, nullptr);
    QQuickItem* anaInput = findIn(anaPage, QStringLiteral("chatInputBar"));
    ASSERT_NE(anaInput, nullptr);
    anaInput->setProperty("text", QStringLiteral("rascunho"));
    ana->startEdit(QStringLiteral("a1"));
    ASSERT_EQ(ana->editingMessageId(), QStringLiteral("a1"));
    ana->recorder()->startVoiceRecording(/*locked=*/true);
    ASSERT_TRUE(settle([&] { return ana->recorder()->isRecording() && mic->captureOpen; }, 30000));
    auto* attachments = anaPage->property("attachmentsModel").value<ChatAttachments*>();
    ASSERT_NE(attachments, nullptr);
    // Not awaited: the upload is being held, so waiting for it here would never end. The test goes
    // on while it is pending.
    QCoro::Task<void> upload = attachments->sendAttachment(QStringLiteral("viagem.mp4"), QStringLiteral("video"),
                                                           testing::bytesOfSize(2000000), {});
    ASSERT_TRUE(settle([&] { return attachments->uploading(); }, 30000));
    w.shot("wide_chat_a_busy");

    // To B: a screen of its own, opened as a chat opens, with nothing of A in it.
    w.state->setSelectedConversationId(QStringLiteral("bia"));
    // Waiting for A to be deleted as well keeps stageChat from returning the old view-model just
    // before it is replaced.
    ASSERT_TRUE(settle([&] { return ana.isNull() && stageChat(w); }, 30000));
    ChatViewModel* bia = stageChat(w);
    QQuickItem* biaPage = stagePage(w);
    EXPECT_EQ(bia->conversationKey(), QStringLiteral("bia"));
    EXPECT_TRUE(settle([&] { return chats.openedKeys.contains(QStringLiteral("bia")); }, 30000));
    EXPECT_TRUE(chats.closedKeys.contains(QStringLiteral("ana")));
    EXPECT_FALSE(mic->captureOpen) << "A's recording ended with A";
    // A was editing a1. Had that carried over, the next send in B would have changed a message of
    // A.
    EXPECT_TRUE(bia->editingMessageId().isEmpty());
    QQuickItem* biaInput = findIn(biaPage, QStringLiteral("chatInputBar"));
    ASSERT_NE(biaInput, nullptr);
    EXPECT_TRUE(biaInput->property("text").toString().isEmpty());
    EXPECT_FALSE(biaPage->property("attachmentsModel").value<ChatAttachments*>()->uploading());
    w.shot("wide_chat_b_after_switch");

    // Enter in B sends a new message to B; A's upload, once through, goes to A alone.
    EXPECT_TRUE(bia->send(QStringLiteral("oi, Bia")));
    // Released with B on screen and after B's own send, the moment at which an upload tied to the
    // visible chat would go to the wrong person.
    account->releaseUploads();
    ASSERT_TRUE(settle([&] { return !account->sent.empty(); }, 30000));
    EXPECT_EQ(account->sent[0].key, QStringLiteral("ana"));
    EXPECT_TRUE(account->sent[0].message.blob.has_value());
    // The send in B went out as a new message and not as an edit of a1.
    EXPECT_TRUE(chats.edits.empty());
    ASSERT_EQ(chats.sent.size(), 1u);
    EXPECT_EQ(chats.sent[0].key, QStringLiteral("bia"));
    EXPECT_EQ(chats.sent[0].message.text, QStringLiteral("oi, Bia"));
    // B's message must not pick up the file that was being uploaded in A.
    EXPECT_FALSE(chats.sent[0].message.attachmentType.has_value());
  }
  // Runs after the inner scope has destroyed the window and its chats but before the local audio
  // service and clock go, so the class is not left pointing at dead objects.
  ChatViewModel::useAudioForTesting(nullptr, nullptr);
}

// The keyboard alone: Tab reaches the conversation list, Enter opens the chat, Escape comes back;
// Tab reaches the own avatar, Enter opens the settings, whose rows Tab reaches with a visible
// ring, and Alt+Left comes back home.
TEST(HomeScreen, KeyboardOnlyWalkThroughChatAndSettings) {
  // Uses the program's Navigator, because the plain StackView does not have the Escape and
  // Alt+Left keys this walk needs.
  HomeWindow w(800, 720, QStringLiteral("Navigator"));
  const QString beto = accountKey("b");
  w.source.conversationList = {oneToOne(beto, "Beto", {message("Olá", false, MessageStatus::delivered, 1)})};
  w.source.notify();
  settle([] { return false; }, 200);
  // Keyboard focus belongs to an active window, so activation is requested before the first Tab.
  w.window.requestActivate();
  const auto depth = [&] { return w.root->property("depth").toInt(); };
  const auto focused = [&] { return w.window.activeFocusItem(); };
  // Tab until `wanted` holds the focus, at most a full round of the page's stops.
  const auto tabTo = [&](const std::function<bool(QQuickItem*)>& wanted) {
    for (int i = 0; i < 60; ++i) {
      // Checked before each key press, so an item that already has the focus is accepted without
      // moving on. The limit of 60 ends the search when no stop matches.
      if (focused() && wanted(focused())) return true;
      QTest::keyClick(&w.window, Qt::Key_Tab);
      settle([] { return false; }, 20);
    }
    return false;
  };
  // The item or the focus scope holding it (a list hands the focus to its current row).
  const auto named = [](const char* name) {
    // Returns a predicate that climbs from the focused item to its ancestors, which is needed
    // because the object name sits on the list and the focus on a row inside it.
    return [name](QQuickItem* item) {
      for (; item; item = item->parentItem()) {
        if (item->objectName() == QLatin1String(name)) return true;
      }
      return false;
    };
  };

  ASSERT_TRUE(tabTo(named("conversationList")));
  w.shot("keyboard_list_focus");
  QTest::keyClick(&w.window, Qt::Key_Return);
  ASSERT_TRUE(settle([&] { return depth() == 2 && w.find("chatScreen"); }));
  // Gives the page transition time to end before the next key is sent.
  settle([] { return false; }, 300);
  QTest::keyClick(&w.window, Qt::Key_Escape);
  ASSERT_TRUE(settle([&] { return depth() == 1; }));

  ASSERT_TRUE(tabTo(named("myAvatarButton")));
  QTest::keyClick(&w.window, Qt::Key_Return);
  ASSERT_TRUE(settle([&] { return depth() == 2 && w.find("settingsScreen"); }));
  settle([] { return false; }, 300);
  w.shot("keyboard_settings");
  ASSERT_TRUE(tabTo([](QQuickItem* item) { return item->objectName().startsWith(QLatin1String("row_")); }));
  // The focused row shows its ring.
  bool ringShown = false;
  for (QQuickItem* child : focused()->childItems()) {
    // The ring is recognised as a visible rectangle directly inside the row with z of 100 or more,
    // which keeps the row's ordinary backgrounds from counting.
    ringShown |= child->inherits("QQuickRectangle") && child->isVisible() && child->z() >= 100;
  }
  EXPECT_TRUE(ringShown);
  w.shot("keyboard_settings_row_focus");
  QTest::keyClick(&w.window, Qt::Key_Left, Qt::AltModifier);
  EXPECT_TRUE(settle([&] { return depth() == 1; }));
}

// A right-click on a conversation selects it, as a long press does; Escape then leaves the
// selection in either layout, and the page stays where it was.
TEST(HomeScreen, EscapeLeavesTheSelectionARightClickMade) {
  // Covers both layouts: 800 is narrow and 1280 is wide.
  for (const int width : {800, 1280}) {
    SCOPED_TRACE(width);
    HomeWindow w(width, 720, QStringLiteral("Navigator"));
    const QString beto = accountKey("b");
    w.source.conversationList = {oneToOne(beto, "Beto", {message("Olá", false, MessageStatus::delivered, 1)})};
    w.source.notify();
    w.window.requestActivate();
    ASSERT_TRUE(settle([&] { return w.window.isActive(); }));
    QQuickItem* row = nullptr;
    // A new row may not have its size yet. With a height of 0 the computed centre would lie on its
    // edge and the click could miss it.
    ASSERT_TRUE(settle([&] { return (row = w.find("conversationRow-" + beto)) && row->isVisible() && row->height() > 0; }));
    // mouseClick expects window coordinates, so the centre is mapped from the row to the scene.
    const QPoint centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint();
    QTest::mouseClick(&w.window, Qt::RightButton, Qt::NoModifier, centre);
    ASSERT_TRUE(settle([&] { return w.state->selectedConversations() == QStringList{beto}; }));
    QQuickItem* del = nullptr;
    EXPECT_TRUE(settle([&] { return (del = w.find("selectionAction-delete")) && del->isVisible(); }));
    w.shot(QStringLiteral("right_click_selection_%1").arg(width));

    QTest::keyClick(&w.window, Qt::Key_Escape);
    EXPECT_TRUE(settle([&] { return w.state->selectedConversations().isEmpty(); }));
    // The first Escape is used up by leaving the selection and must not also act on the page.
    EXPECT_EQ(w.root->property("depth").toInt(), 1);
    // With nothing selected, Escape at the first page changes nothing.
    QTest::keyClick(&w.window, Qt::Key_Escape);
    EXPECT_EQ(w.root->property("depth").toInt(), 1);
    EXPECT_TRUE(w.state->selectedConversations().isEmpty());
  }
}

// One conversation selected offers six actions; the count beside them stays whole at every
// width, in the narrow app bar and in the wide list pane alike, and no action leaves the bar.
TEST(HomeScreen, TheSelectionTitleStaysWholeBesideSixActions) {
  // The title item has a different object name in each layout, so every width carries the name to
  // look for.
  struct Case {
    int width;
    const char* title;
  };
  for (const Case& c : {Case{360, "conversationSelectionTitle"}, Case{800, "conversationSelectionTitle"},
                        Case{840, "wideConversationSelectionTitle"}, Case{1280, "wideConversationSelectionTitle"}}) {
    SCOPED_TRACE(c.width);
    HomeWindow w(c.width);
    const QString beto = accountKey("b");
    w.source.conversationList = {oneToOne(beto, "Beto", {message("Olá", false, MessageStatus::delivered, 1)})};
    w.source.notify();
    ASSERT_TRUE(settle([&] { return w.find("conversationRow-" + beto) != nullptr; }));
    w.state->toggleConversation(beto);
    QQuickItem* title = nullptr;
    ASSERT_TRUE(settle([&] { return (title = w.find(c.title)) && title->isVisible(); }));
    // The singular form, since exactly one conversation is selected.
    EXPECT_EQ(title->property("text").toString(), QStringLiteral("1 conversa"));
    const QStringList ids{"saveContact", "contactDetails", "pin", "markRead", "mute", "delete"};
    QList<QQuickItem*> actions;
    ASSERT_TRUE(settle([&] {
      // Each attempt starts with an empty list, so pointers from an earlier attempt, which may
      // have been replaced since, are not kept.
      actions.clear();
      for (const QString& id : ids) {
        QQuickItem* action = w.find("selectionAction-" + id);
        if (!action || !action->isVisible()) return false;
        actions << action;
      }
      return true;
    }));
    w.shot(QStringLiteral("selection_title_%1").arg(c.width));

    EXPECT_FALSE(title->property("truncated").toBool());
    // implicitWidth is what the whole text needs. The half pixel here and in the checks below
    // allows for fractional positions.
    EXPECT_GE(title->width() + 0.5, title->implicitWidth());
    const QRectF bar = title->parentItem()->mapRectToScene(QRectF(0, 0, title->parentItem()->width(), title->parentItem()->height()));
    // Measured from the text's own width and not from the item's, because the title may be
    // stretched over free space where nothing is drawn.
    const qreal titleRight = title->mapToScene(QPointF(title->implicitWidth(), 0)).x();
    for (QQuickItem* action : actions) {
      SCOPED_TRACE(action->objectName().toStdString());
      const QRectF box = action->mapRectToScene(QRectF(0, 0, action->width(), action->height()));
      // Together these keep each action between the end of the title and the right edge of the
      // bar, so none overlaps the count or is pushed out.
      EXPECT_GE(box.left() + 0.5, titleRight);
      EXPECT_LE(box.right(), bar.right() + 0.5);
      // The icon keeps a margin on each side.
      EXPECT_GE(action->width(), 30);
    }
  }
}

// The new-conversation sheet by keyboard: Tab reaches its rows with a visible ring, Space or
// Enter chooses the focused one.
TEST(HomeScreen, TheNewConversationSheetByKeyboard) {
  HomeWindow w(800, 720, QStringLiteral("Navigator"));
  w.window.requestActivate();
  settle([&] { return w.window.isActive(); });
  // Waits for the opened property and not just for the object, since the sheet exists before it is
  // fully open and ready for keys.
  const auto openSheet = [&] {
    QVariant ignored;
    QMetaObject::invokeMethod(w.home, "showNewConversationSheet", Q_RETURN_ARG(QVariant, ignored));
    QObject* sheet = nullptr;
    settle([&] {
      sheet = w.home->findChild<QObject*>(QStringLiteral("newConversationSheet"));
      return sheet && sheet->property("opened").toBool();
    });
    return sheet;
  };
  // Space and Enter must both work as the choosing key, so the same row is tried with each.
  const struct { Qt::Key key; const char* opened; } cases[] = {{Qt::Key_Space, "createGroupDialog"},
                                                                {Qt::Key_Return, "createGroupDialog"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    QObject* sheet = openSheet();
    ASSERT_NE(sheet, nullptr);
    QTest::keyClick(&w.window, Qt::Key_Tab);
    QQuickItem* row = w.window.activeFocusItem();
    ASSERT_NE(row, nullptr);
    // A single Tab must land on this row. Otherwise the key sent below would choose something
    // else.
    ASSERT_EQ(row->property("title").toString(), QStringLiteral("Novo grupo"));
    bool ringShown = false;
    for (QQuickItem* child : row->childItems()) ringShown |= child->z() >= 100 && child->isVisible();
    EXPECT_TRUE(ringShown);
    w.shot("keyboard_new_conversation_sheet");
    QTest::keyClick(&w.window, c.key);
    QObject* dialog = nullptr;
    EXPECT_TRUE(settle([&] { return (dialog = w.home->findChild<QObject*>(QString::fromLatin1(c.opened))) != nullptr; }));
    if (dialog) QMetaObject::invokeMethod(dialog, "close");
    // Waits for both the dialog and the sheet to go, since the next round looks the sheet up by
    // name and could otherwise get the old one.
    settle([&] { return w.home->findChild<QObject*>(QString::fromLatin1(c.opened)) == nullptr &&
                        w.home->findChild<QObject*>(QStringLiteral("newConversationSheet")) == nullptr; });
  }
}


// At 420 px every keyboard stop of the home screen shows its ring, and a full round of Tab
// reaches the floating button and the bottom bar's tabs; Enter on a tab shows that tab.
TEST(HomeScreen, EveryNarrowKeyboardStopShowsItsRingAndTheBarIsReached) {
  HomeWindow w(420, 800, QStringLiteral("Navigator"));
  const QString beto = accountKey("b");
  w.source.conversationList = {oneToOne(beto, "Beto", {message("Olá", false, MessageStatus::delivered, 1)})};
  w.source.notify();
  w.window.requestActivate();
  ASSERT_TRUE(settle([&] { return w.window.isActive() && w.find("conversationList"); }));
  // A ring inside the focused item, or beside it in one of its three nearest ancestors (a field
  // ringed by its frame).
  const auto isRing = [](QQuickItem* at) {
    // The class name of a type defined in a QML file starts with the file's name and continues
    // with a generated suffix, so just the beginning is compared.
    return QString::fromLatin1(at->metaObject()->className()).startsWith(QLatin1String("FocusRing")) &&
           at->isVisible();
  };
  const auto ringShown = [&](QQuickItem* item) {
    std::function<bool(QQuickItem*)> walk = [&](QQuickItem* at) {
      if (isRing(at)) return true;
      for (QQuickItem* child : at->childItems()) {
        if (walk(child)) return true;
      }
      return false;
    };
    // The item's whole subtree is searched first. Beyond it, just the direct children of the three
    // nearest ancestors count, so that a ring elsewhere on the page is not taken for this one.
    if (walk(item)) return true;
    QQuickItem* at = item->parentItem();
    for (int up = 0; at && up < 3; ++up, at = at->parentItem()) {
      for (QQuickItem* child : at->childItems()) {
        if (isRing(child)) return true;
      }
    }
    return false;
  };
  // Names a stop by its nearest named ancestor, since the focused item itself often has no object
  // name. The class name is the last resort.
  const auto nameOf = [](QQuickItem* item) {
    for (QQuickItem* at = item; at; at = at->parentItem()) {
      if (!at->objectName().isEmpty()) return at->objectName();
    }
    return QString::fromLatin1(item->metaObject()->className());
  };
  QList<QQuickItem*> stops;
  QStringList names;
  for (int i = 0; i < 40; ++i) {
    QTest::keyClick(&w.window, Qt::Key_Tab);
    settle([] { return false; }, 30);
    QQuickItem* focused = w.window.activeFocusItem();
    ASSERT_NE(focused, nullptr);
    // Back at the first stop, the round is complete.
    if (!stops.isEmpty() && focused == stops.first()) break;
    // Also ends the walk when the focus circles among later stops without returning to the first.
    // The checks after the loop then show whether anything was left out.
    if (stops.contains(focused)) break;
    stops.append(focused);
    names.append(nameOf(focused));
    EXPECT_TRUE(focused->isVisible()) << nameOf(focused).toStdString();
    EXPECT_TRUE(ringShown(focused)) << "no ring on " << nameOf(focused).toStdString() << " ("
                                    << focused->metaObject()->className() << ")";
  }
  for (const char* wanted : {"homeFab", "bottomTab-0", "bottomTab-1", "bottomTab-2"}) {
    EXPECT_TRUE(names.contains(QString::fromLatin1(wanted))) << wanted;
  }
  // Enter on the calls tab shows the calls.
  for (QQuickItem* stop : stops) {
    if (nameOf(stop) != QLatin1String("bottomTab-1")) continue;
    // Given as if by Tab, so the item treats the focus as keyboard focus before Enter is pressed.
    stop->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(&w.window, Qt::Key_Return);
    EXPECT_TRUE(settle([&] { return w.state->property("tabIndex").toInt() == 1; }));
  }
  w.shot("keyboard_narrow_bottom_bar");
}

// The phrase banner's "Anotar" on the narrow home is a keyboard stop like the others: Tab brings
// it its ring.
TEST(HomeScreen, ThePhraseBannerButtonShowsItsRingUnderTab) {
  HomeWindow w(420, 800, QStringLiteral("Navigator"));
  w.window.requestActivate();
  ASSERT_TRUE(settle([&] { return w.window.isActive() && w.find("phraseBackupBanner"); }, 5000));
  // Shown by setting the property, so the test does not depend on what makes the banner appear by
  // itself.
  w.find("phraseBackupBanner")->setProperty("shown", true);
  QQuickItem* button = w.find("phraseBannerButton");
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(settle([&] { return button->isVisible(); }, 5000));
  // Stops as soon as the button has the focus. The limit of 40 presses keeps an unreachable button
  // from looping forever, and the assertion after it reports that case.
  for (int i = 0; i < 40 && w.window.activeFocusItem() != button; ++i) {
    QTest::keyClick(&w.window, Qt::Key_Tab);
    settle([] { return false; }, 30);
  }
  ASSERT_EQ(w.window.activeFocusItem(), button) << "Tab never reached \"Anotar\"";
  bool ringShown = false;
  for (QQuickItem* child : button->childItems()) {
    ringShown |= QString::fromLatin1(child->metaObject()->className()).startsWith(QLatin1String("FocusRing")) &&
                 child->isVisible();
  }
  EXPECT_TRUE(ringShown);
  w.shot("keyboard_narrow_phrase_banner");
}

// On the narrow contacts tab every row ends its second line with the whole presence: a long key
// or second name gives way to it, never the other way round.
TEST(HomeScreen, AContactRowsPresenceIsNeverCut) {
  HomeWindow w(420, 800, QStringLiteral("Navigator"));
  const QString ana = accountKey("a");
  const QString bruno = accountKey("b");
  // Bruno has a long nickname and a long profile name, while Ana has just her key, so both kinds
  // of second line compete with the presence.
  Contact named = Contact::withKey(bruno);
  named.nickname = QStringLiteral("Bruno do trabalho, o de Curitiba");
  named.profileName = QStringLiteral("Bruno Albuquerque de Vasconcelos");
  w.source.contactList = {Contact::withKey(ana), named};
  w.source.online = {ana};
  w.source.notify();
  w.state->setTabIndex(2);
  QList<QQuickItem*> presences;
  ASSERT_TRUE(settle([&] {
    presences.clear();
    // The keys are visited in a fixed order, so presences[0] belongs to Ana and presences[1] to
    // Bruno, matching the expected texts below.
    for (const QString& key : {ana, bruno}) {
      QQuickItem* rowItem = w.find(QStringLiteral("contactRow-") + key);
      if (!rowItem || !rowItem->isVisible()) return false;
      std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
        if (at->objectName() == QLatin1String("contactPresence")) return at;
        for (QQuickItem* child : at->childItems()) {
          if (QQuickItem* found = walk(child)) return found;
        }
        return nullptr;
      };
      if (QQuickItem* presence = walk(rowItem)) presences << presence;
    }
    // The condition needs both rows with their presence labels, since the loop below indexes two
    // entries.
    return presences.size() == 2;
  }, 5000));
  const QStringList expected{QStringLiteral(" • Online"), QStringLiteral(" • Offline")};
  for (int i = 0; i < 2; ++i) {
    QQuickItem* presence = presences[i];
    EXPECT_EQ(presence->property("text").toString(), expected[i]);
    EXPECT_TRUE(presence->isVisible());
    EXPECT_FALSE(presence->property("truncated").toBool());
    const QRectF box = presence->mapRectToScene(QRectF(0, 0, presence->width(), presence->height()));
    // contentWidth is the width of the text as laid out. The item must be at least that wide for
    // the whole presence to show.
    EXPECT_GE(box.width() + 0.5, presence->property("contentWidth").toReal());
    // Left of the row's buttons.
    QQuickItem* chat = nullptr;
    // Climbs from the label to its own row and searches down from there, so the chat button
    // compared is the one in the same row.
    for (QQuickItem* at = presence; at && !chat; at = at->parentItem()) {
      if (at->objectName().startsWith(QLatin1String("contactRow-"))) {
        std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* item) -> QQuickItem* {
          if (item->objectName() == QLatin1String("contactChat")) return item;
          for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = walk(child)) return found;
          }
          return nullptr;
        };
        chat = walk(at);
      }
    }
    ASSERT_NE(chat, nullptr);
    // The presence must end before the button begins. The row's other buttons are not compared.
    EXPECT_LE(box.right(), chat->mapToScene(QPointF(0, 0)).x() + 0.5);
  }
  w.shot("narrow_contacts_presence");
}

}  // namespace
}  // namespace brindamel
