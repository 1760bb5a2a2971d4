// The chat screen on a real engine and window over a fake account: the empty chat and a chat
// with each kind of bubble. Under xvfb-run the screenshots are saved to ui-shots/ in the build
// folder and checked by texts and a few pixels.
#include "fake_chat_source.h"

#include "screens/Chat/chat_attachments.h"
#include "screens/Chat/chat_view_model.h"
#include "theme/app_colors.h"

#include <QAnimationDriver>
#include <QBuffer>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

namespace brindamel::testing {
namespace {

bool onScreen() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

struct Screen {
  QQmlEngine engine;
  QQuickWindow window;
  QQuickItem* page = nullptr;

  Screen(FakeChatSource& source, const QString& key, int width = 900, int height = 700) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.setColor(QColor::fromRgba(0xFF151515));
    window.resize(width, height);
    window.show();
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Brindamel.Screens.Chat\nChatScreen {}\n",
                      QUrl(QStringLiteral("qrc:/chat_test.qml")));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("chatSource"), QVariant::fromValue<QObject*>(&source)},
         {QStringLiteral("conversationKey"), key}});
    EXPECT_NE(object, nullptr) << component.errorString().toStdString();
    page = qobject_cast<QQuickItem*>(object);
    if (page) {
      page->setParentItem(window.contentItem());
      page->setParent(window.contentItem());
      page->setSize(QSizeF(width, height));
    }
    spin(300);
  }
  template <typename T = QQuickItem>
  T* find(const char* name) const {
    return window.contentItem()->findChild<T*>(QString::fromLatin1(name));
  }
  // Visible items by name through the item tree (list delegates are not QObject children of
  // the window's items).
  QList<QQuickItem*> findAll(const char* name) const {
    QList<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String(name) && item->isVisible()) out << item;
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(window.contentItem());
    return out;
  }
  QImage grab(const QString& name) {
    spin(200);
    QImage image = window.grabWindow();
    if (onScreen()) {
      const QString folder = QStringLiteral(UI_SHOTS_DIR);
      QDir().mkpath(folder);
      image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
    }
    return image;
  }
};

QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QString(); }

// The QML engine's warnings (script errors, binding loops) while it lives; they still reach the
// log.
struct QmlWarnings {
  QmlWarnings() {
    all().clear();
    previous() = qInstallMessageHandler(&QmlWarnings::handle);
  }
  ~QmlWarnings() { qInstallMessageHandler(previous()); }
  static QStringList& all() {
    static QStringList list;
    return list;
  }
  static QtMessageHandler& previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg && text.contains(QStringLiteral("qrc:"))) all() << text;
    if (previous()) previous()(type, context, text);
  }
};

// A chat screen inside a Loader's item, as the application holds its pages, or inside an item
// made from script, as a page stack makes its pages; with compose screens that keep the page's
// answer routine for the test to call: answer(result).
struct LoadedScreen {
  QQmlEngine engine;
  QQuickWindow window;
  QObject* root = nullptr;

  LoadedScreen(FakeChatSource& source, const QString& key, bool viaLoader = true) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    window.resize(900, 700);
    window.show();
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQuick
import Brindamel.Screens.Chat
Item {
    id: root
    property QtObject source
    property string key
    property bool viaLoader: true
    property var pending: null
    property int requests: 0
    property Item made: null
    readonly property Item screen: viaLoader ? (loader.item ? loader.item.screen : null) : made
    property alias active: loader.active
    QtObject {
        id: screens
        function composeChatImage(context, bytes, caption, done) { root.requests++; root.pending = done }
    }
    function answer(result) { const done = pending; pending = null; if (done) done(result) }
    // As a page stack drops the pages it made.
    function destroyScreen() { made.destroy() }
    Component {
        id: screenComponent
        Item {
            anchors.fill: parent
            property alias screen: chatScreen
            ChatScreen {
                id: chatScreen
                anchors.fill: parent
                chatSource: root.source
                conversationKey: root.key
                mediaScreens: screens
            }
        }
    }
    Component {
        id: bareScreen
        ChatScreen { anchors.fill: parent; chatSource: root.source; conversationKey: root.key; mediaScreens: screens }
    }
    Loader { id: loader; anchors.fill: parent; active: root.viaLoader; sourceComponent: screenComponent }
    Component.onCompleted: if (!viaLoader) made = bareScreen.createObject(root)
}
)",
                      QUrl(QStringLiteral("qrc:/chat_loader_test.qml")));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    root = component.createWithInitialProperties(
        {{QStringLiteral("source"), QVariant::fromValue<QObject*>(&source)},
         {QStringLiteral("key"), key},
         {QStringLiteral("viaLoader"), viaLoader}});
    auto* item = qobject_cast<QQuickItem*>(root);
    if (!item) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    item->setParentItem(window.contentItem());
    item->setSize(QSizeF(900, 700));
  }
  ~LoadedScreen() { delete root; }
  QQuickItem* screen() const { return root ? qvariant_cast<QQuickItem*>(root->property("screen")) : nullptr; }
};

// The group "Turma" of the user, "ana" and "bia"; returns its conversation key.
QString addGroupTurma(FakeChatSource& source) {
  Conversation group{.id = "group_g1", .name = "Turma", .peer = "group_g1", .isGroup = true, .groupId = "g1"};
  source.conversations.insert(group.id, group);
  Group g;
  g.id = "g1";
  g.name = "Turma";
  g.memberPubkeys = {"me", "ana", "bia"};
  source.groups.insert(g.id, g);
  return group.id;
}

TEST(ChatScreenView, EmptyChatWithAStranger) {
  FakeChatSource source;
  source.conversations.insert("bob", Conversation{.id = "bob", .name = "Bob", .peer = "bob"});
  Screen screen(source, QStringLiteral("bob"));
  ASSERT_NE(screen.page, nullptr);
  EXPECT_TRUE(screen.find("emptyState")->isVisible());
  EXPECT_TRUE(screen.find("saveContactBar")->isVisible());
  EXPECT_TRUE(textOf(screen.find("chatTitle")).contains("Bob"));
  EXPECT_TRUE(textOf(screen.find("chatSubtitle")).contains("Offline"));
  EXPECT_EQ(source.openedKeys, QStringList{"bob"});
  screen.grab(QStringLiteral("chat_empty"));

  // The emoji panel: a tap puts the emoji into the field; back closes the panel, not the page.
  auto* input = qvariant_cast<QObject*>(screen.find("chatInputBar")->property("input"));
  ASSERT_NE(input, nullptr);
  QMetaObject::invokeMethod(input, "toggleEmojiKeyboard");
  spin(200);
  ASSERT_EQ(screen.findAll("emojiPanel").size(), 1);
  screen.grab(QStringLiteral("chat_emoji_panel"));
  QMetaObject::invokeMethod(screen.page, "back");
  spin(100);
  EXPECT_TRUE(screen.findAll("emojiPanel").isEmpty());
}

// A request from a stranger and a blocked account each replace the input bar with their own bar.
TEST(ChatScreenView, RequestAndBlockedBarsReplaceTheInputBar) {
  const struct {
    const char* name;
    bool request;
    const char* bar;
  } cases[] = {{"request", true, "chatRequestBar"}, {"blocked", false, "chatBlockedBar"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatSource source;
    source.conversations.insert("bob", Conversation{.id = "bob", .name = "Bob", .peer = "bob"});
    source.add("bob", textMessage("b1", "bob", "Oi, tudo bem?", QDateTime::currentDateTime().addSecs(-60)));
    (c.request ? source.requests : source.blockedKeys).insert("bob");
    Screen screen(source, QStringLiteral("bob"));
    ASSERT_NE(screen.page, nullptr);
    EXPECT_EQ(screen.findAll(c.bar).size(), 1);
    EXPECT_TRUE(screen.findAll("chatInputBar").isEmpty());
    EXPECT_TRUE(screen.findAll(c.request ? "chatBlockedBar" : "chatRequestBar").isEmpty());
    EXPECT_TRUE(screen.findAll("saveContactBar").isEmpty());
    if (!c.request) {
      EXPECT_EQ(screen.find("chatBlockedBar")->property("accountKey").toString(), QStringLiteral("bob"));
    }
    screen.grab(QStringLiteral("chat_bar_") + QString::fromLatin1(c.name));

    // Unblocked or accepted elsewhere: the input bar is back.
    source.requests.clear();
    source.blockedKeys.clear();
    source.notify();
    spin(50);
    EXPECT_EQ(screen.findAll("chatInputBar").size(), 1);
    EXPECT_TRUE(screen.findAll(c.bar).isEmpty());
  }
}

// A received view-once file still on the relay: the row says what a tap does and where the
// download stands, as the account reports it.
TEST(ChatScreenView, AViewOnceRowFollowsItsDownload) {
  FakeChatSource source;
  source.conversations.insert("bob", Conversation{.id = "bob", .name = "Bob", .peer = "bob"});
  source.add("bob", textMessage("v", "bob", "", QDateTime::currentDateTime().addSecs(-60), false,
                                MessageStatus::delivered,
                                {.attachmentType = QStringLiteral("image"), .hasMedia = true, .isViewOnce = true}));
  BlobRef ref;
  ref.p = 20 * 1024 * 1024;
  source.pendingBlobs.insert("bob|v", ref);
  Screen screen(source, QStringLiteral("bob"));
  ASSERT_NE(screen.page, nullptr);
  auto body = [&] { return textOf(screen.findAll("viewOnceBody").value(0)); };
  const struct {
    std::optional<double> progress;
    std::optional<QString> error;
    bool pending;
    QString text;
  } steps[] = {
      {std::nullopt, std::nullopt, true, QStringLiteral("Toque para baixar (20.0 MB) · visualização única")},
      {0.4, std::nullopt, true, QStringLiteral("Baixando 40% · visualização única")},
      {std::nullopt, QStringLiteral("Sem conexão"), true, QStringLiteral("Sem conexão · toque para tentar de novo")},
      {std::nullopt, std::nullopt, false, QStringLiteral("Toque para abrir · visualização única")},
  };
  for (const auto& step : steps) {
    source.progress.remove("bob|v");
    source.blobErrors.remove("bob|v");
    if (step.progress) source.progress.insert("bob|v", *step.progress);
    if (step.error) source.blobErrors.insert("bob|v", *step.error);
    if (!step.pending) source.pendingBlobs.clear();
    source.notify();
    EXPECT_TRUE(QTest::qWaitFor([&] { return body() == step.text; }, 30000)) << body().toStdString();
  }
}

// 900 px wide and no host for details: tapping the title twice opens and closes the side panel.
TEST(ChatScreenView, TitleTogglesTheSidePanelInAWideWindow) {
  FakeChatSource source;
  source.conversations.insert("bob", Conversation{.id = "bob", .name = "Bob", .peer = "bob"});
  source.add("bob", textMessage("b1", "bob", "Oi!", QDateTime::currentDateTime().addSecs(-60)));
  Screen screen(source, QStringLiteral("bob"), 900, 700);
  ASSERT_NE(screen.page, nullptr);
  QQuickItem* title = screen.find("chatTitleArea");
  ASSERT_NE(title, nullptr);
  QQuickItem* panel = screen.page->findChild<QQuickItem*>(QStringLiteral("chatSidePanel"));
  ASSERT_NE(panel, nullptr);
  const auto tapTitle = [&] {
    const QPointF centre = title->mapToScene(QPointF(title->width() / 2, title->height() / 2));
    QTest::mouseClick(&screen.window, Qt::LeftButton, {}, centre.toPoint());
  };
  EXPECT_EQ(panel->width(), 0);

  tapTitle();
  spin(500);
  EXPECT_EQ(panel->width(), 390);
  QQuickItem* details = screen.page->findChild<QQuickItem*>(QStringLiteral("contactDetailScreen"));
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->property("accountKey").toString(), QStringLiteral("bob"));
  // The chat gives the panel its right side, header and messages alike.
  EXPECT_LE(screen.find("messageList")->mapToScene(QPointF(screen.find("messageList")->width(), 0)).x(),
            900 - 390);
  screen.grab(QStringLiteral("chat_side_panel"));

  tapTitle();
  spin(500);
  EXPECT_EQ(panel->width(), 0);
  EXPECT_EQ(screen.page->findChild<QQuickItem*>(QStringLiteral("contactDetailScreen")), nullptr);
}

TEST(ChatScreenView, EachKindOfBubble) {
  FakeChatSource source;
  const QDateTime now = QDateTime::currentDateTime();
  const QString key = addGroupTurma(source);
  source.online.insert("ana");
  source.add(key, textMessage("y1", "ana", "Mensagem de ontem", now.addDays(-1), false,
                              MessageStatus::read, {.senderDisplayName = "Ana"}));
  source.add(key, textMessage("s1", "system", "Bia entrou no grupo", now.addSecs(-3600)));
  source.add(key, textMessage("a1", "ana", "Oi, pessoal!", now.addSecs(-900), false,
                              MessageStatus::read, {.senderDisplayName = "Ana"}));
  source.add(key, textMessage("a2", "ana", "Alguém viu a foto?", now.addSecs(-880), false,
                              MessageStatus::read, {.senderDisplayName = "Ana"}));
  source.add(key, textMessage("m1", "me", "Vi sim, ficou ótima", now.addSecs(-600), true,
                              MessageStatus::read,
                              {.replyToId = "a2", .replyToSender = "Ana", .replyToText = "Alguém viu a foto?"}));
  source.add(key, textMessage("m2", "me", "", now.addSecs(-590), true, MessageStatus::delivered,
                              {.isDeleted = true}));
  source.add(key, textMessage("b1", "bia", "Mensagem de voz (0:07)", now.addSecs(-300), false,
                              MessageStatus::delivered,
                              {.senderDisplayName = "Bia", .attachmentType = "audio",
                               .attachmentName = "Mensagem de voz (0:07)", .mediaDurationSeconds = 7}));
  source.add(key, textMessage("b2", "bia", "", now.addSecs(-200), false, MessageStatus::delivered,
                              {.senderDisplayName = "Bia", .isViewOnce = true}));
  source.add(key, textMessage("m3", "me", "Ainda enviando…", now.addSecs(-400), true,
                              MessageStatus::pending, {.isEdited = true}));
  Screen screen(source, key);
  ASSERT_NE(screen.page, nullptr);
  EXPECT_FALSE(screen.find("emptyState")->isVisible());
  EXPECT_TRUE(textOf(screen.find("chatSubtitle")).contains(QStringLiteral("3 membros • 2 online")));
  EXPECT_EQ(screen.findAll("deletedBody").size(), 1);
  EXPECT_EQ(screen.findAll("viewOnceBody").size(), 1);
  EXPECT_EQ(textOf(screen.findAll("viewOnceBody").value(0)),
            QStringLiteral("Toque para abrir · visualização única"));
  EXPECT_EQ(screen.findAll("undeliveredNote").size(), 1);
  EXPECT_EQ(screen.findAll("unreadDivider").size(), 1);
  EXPECT_EQ(textOf(screen.findAll("unreadDivider").value(0)), QStringLiteral("2 mensagens não lidas"));
  EXPECT_EQ(screen.findAll("voicePlay").size(), 1);
  const QImage shot = screen.grab(QStringLiteral("chat_bubbles"));
  // Short texts fit their bubble on one line (a bubble as wide as the text's fractional width
  // used to push the last word down).
  const QList<QQuickItem*> texts = screen.findAll("messageText");
  EXPECT_GE(texts.size(), 3);
  for (QQuickItem* text : texts) {
    EXPECT_EQ(text->property("lineCount").toInt(), 1) << textOf(text).toStdString();
  }
  if (onScreen()) {
    // Own bubbles are drawn in their blue on the right.
    int ownPixels = 0;
    for (int x = shot.width() / 2; x < shot.width(); x += 3) {
      for (int y = 60; y < shot.height() - 80; y += 3) {
        ownPixels += shot.pixelColor(x, y) == QColor(0x1D, 0x35, 0x57) ? 1 : 0;
      }
    }
    EXPECT_GT(ownPixels, 100);
  }

  // Selecting an own message: the selection bar, then the delete dialog offering both.
  auto* chat = qvariant_cast<ChatViewModel*>(screen.page->property("viewModel"));
  ASSERT_NE(chat, nullptr);
  chat->selection()->toggle(QStringLiteral("m1"));
  spin(100);
  EXPECT_TRUE(screen.find("selectionBar")->isVisible());
  EXPECT_EQ(textOf(screen.find("selectionCount")), QStringLiteral("1"));
  QObject* dialog = screen.page->findChild<QObject*>(QStringLiteral("deleteDialog"));
  ASSERT_NE(dialog, nullptr);
  QMetaObject::invokeMethod(dialog, "open");
  spin(300);
  EXPECT_EQ(dialog->property("title").toString(), QStringLiteral("Apagar mensagem?"));
  EXPECT_EQ(screen.findAll("deleteForEveryone").size(), 1);
  screen.grab(QStringLiteral("chat_delete_dialog"));
  QMetaObject::invokeMethod(dialog, "close");
  chat->selection()->clear();
}

// In a group chat incoming bubbles stand after their sender's avatar (at the end of a run) or
// its place; the sender's name and avatar open the member's details; a voice note shows who
// recorded it.
TEST(ChatScreenView, GroupBubblesStandAfterTheirSenders) {
  FakeChatSource source;
  const QDateTime now = QDateTime::currentDateTime();
  const QString key = addGroupTurma(source);
  source.add(key, textMessage("a1", "ana", "Oi, pessoal!", now.addSecs(-900), false, MessageStatus::read,
                              {.senderDisplayName = "Ana"}));
  source.add(key, textMessage("a2", "ana", "Tudo bem?", now.addSecs(-880), false, MessageStatus::read,
                              {.senderDisplayName = "Ana"}));
  source.add(key, textMessage("b1", "bia", "Mensagem de voz (0:07)", now.addSecs(-300), false,
                              MessageStatus::read,
                              {.senderDisplayName = "Bia", .attachmentType = "audio",
                               .attachmentName = "Mensagem de voz (0:07)", .mediaDurationSeconds = 7}));
  source.add(key, textMessage("m1", "me", "Tudo!", now.addSecs(-100), true, MessageStatus::read));
  Screen screen(source, key, 1280, 720);
  ASSERT_NE(screen.page, nullptr);

  // One avatar per run of a sender (Ana's two messages, Bia's one), none for the user's own.
  const QList<QQuickItem*> avatars = screen.findAll("senderAvatar");
  EXPECT_EQ(avatars.size(), 2);
  for (QQuickItem* avatar : avatars) EXPECT_EQ(avatar->width(), 28);
  // Every incoming bubble stands 34 px in; the own one at the right edge.
  for (QQuickItem* bubble : screen.findAll("bubble")) {
    const bool mine = bubble->parentItem()->parentItem()->parentItem()->property("mine").toBool();
    if (mine) EXPECT_DOUBLE_EQ(bubble->x() + bubble->width(), bubble->parentItem()->width());
    else EXPECT_DOUBLE_EQ(bubble->x(), 34);
  }
  EXPECT_EQ(screen.findAll("voiceAvatar").size(), 1);
  screen.grab(QStringLiteral("chat_group_bubbles"));

  // The sender's name opens the member's details.
  auto* chat = qvariant_cast<ChatViewModel*>(screen.page->property("viewModel"));
  ASSERT_NE(chat, nullptr);
  QQuickItem* name = nullptr;
  for (QQuickItem* each : screen.findAll("senderName")) {
    if (textOf(each).contains(QStringLiteral("Ana"))) name = each;
  }
  ASSERT_NE(name, nullptr);
  const QPointF centre = name->mapToScene(QPointF(name->width() / 2, name->height() / 2));
  QTest::mouseClick(&screen.window, Qt::LeftButton, {}, centre.toPoint());
  spin(300);
  EXPECT_EQ(chat->sidePanelType(), QStringLiteral("contact"));
  EXPECT_EQ(chat->sidePanelId(), QStringLiteral("ana"));
}

// The input bar: the reply banner names the user "Você" in the stripe colour of the sender, an
// edit says so in the field, and the field taking the focus closes the emoji panel.
TEST(ChatScreenView, InputBarBannerPlaceholderAndEmojiPanel) {
  FakeChatSource source;
  const QDateTime now = QDateTime::currentDateTime();
  source.conversations.insert("bob", Conversation{.id = "bob", .name = "Bob", .peer = "bob"});
  source.add("bob", textMessage("b1", "bob", "Oi!", now.addSecs(-120)));
  source.add("bob", textMessage("m1", "me", "Olá", now.addSecs(-60), true, MessageStatus::read));
  Screen screen(source, QStringLiteral("bob"));
  ASSERT_NE(screen.page, nullptr);
  auto* chat = qvariant_cast<ChatViewModel*>(screen.page->property("viewModel"));
  ASSERT_NE(chat, nullptr);

  chat->startReply(QStringLiteral("m1"));
  spin(100);
  EXPECT_EQ(textOf(screen.find("composeTitle")).remove(QChar(0x2068)).remove(QChar(0x2069)), QStringLiteral("Você"));
  EXPECT_EQ(screen.find("composeStripe")->property("color").value<QColor>(), AppColors::senderFor(QStringLiteral("me")));
  EXPECT_EQ(screen.find("composeCancel")->property("tip").toString(), QStringLiteral("Cancelar"));
  screen.grab(QStringLiteral("chat_reply_banner"));
  chat->cancelReply();

  QQuickItem* field = screen.find("messageField");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->property("placeholderText").toString(), QStringLiteral("Mensagem"));
  chat->startEdit(QStringLiteral("m1"));
  spin(100);
  EXPECT_EQ(field->property("placeholderText").toString(), QStringLiteral("Editar mensagem"));
  chat->cancelEdit();

  auto* input = qvariant_cast<QObject*>(screen.find("chatInputBar")->property("input"));
  ASSERT_NE(input, nullptr);
  QTest::mouseClick(&screen.window, Qt::LeftButton, {},
                    screen.find("emojiToggle")->mapToScene(QPointF(10, 10)).toPoint());
  spin(150);
  ASSERT_TRUE(input->property("showEmojiPanel").toBool());
  EXPECT_FALSE(field->hasActiveFocus());
  QTest::mouseClick(&screen.window, Qt::LeftButton, {}, field->mapToScene(QPointF(20, 10)).toPoint());
  spin(150);
  EXPECT_TRUE(field->hasActiveFocus());
  EXPECT_FALSE(input->property("showEmojiPanel").toBool());
}

// Emoji that the text font also covers (in plain outlines) still come from the colour emoji
// font, in the bubble; the text around them stays as written.
TEST(ChatScreenView, EmojiInABubbleDrawInColour) {
  FakeChatSource source;
  const QDateTime now = QDateTime::currentDateTime();
  source.conversations.insert("bob", Conversation{.id = "bob", .name = "Bob", .peer = "bob"});
  source.add("bob", textMessage("b1", "bob", QString::fromUtf8("a <b> \xF0\x9F\x98\x80\xF0\x9F\x98\x8D"), now));
  Screen screen(source, QStringLiteral("bob"));
  ASSERT_NE(screen.page, nullptr);
  const QList<QQuickItem*> texts = screen.findAll("messageText");
  ASSERT_EQ(texts.size(), 1);
  const QImage image = screen.grab(QStringLiteral("chat_emoji_colour"));
  const QRectF box = texts.first()->mapRectToScene(QRectF(0, 0, texts.first()->width(), texts.first()->height()));
  const qreal ratio = screen.window.devicePixelRatio();
  int yellow = 0;
  for (int y = int(box.top() * ratio); y < int(box.bottom() * ratio); ++y) {
    for (int x = int(box.left() * ratio); x < int(box.right() * ratio); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 200 && c.green() > 150 && c.blue() < 90) ++yellow;
    }
  }
  EXPECT_GT(yellow, 20) << "the faces drew without their colours";
  // The markup carries the text's own characters, escaped.
  EXPECT_TRUE(textOf(texts.first()).contains(QStringLiteral("a &lt;b&gt; ")));
}

// The keyboard in a chat: Tab leaves the message field for the buttons after it instead of
// typing a tab, Shift+Tab comes back; Escape ends the selection that a right-click opened,
// without closing the chat.
TEST(ChatScreenView, TabLeavesTheFieldAndEscapeEndsASelection) {
  FakeChatSource source;
  const QDateTime now = QDateTime::currentDateTime();
  source.conversations.insert("bob", Conversation{.id = "bob", .name = "Bob", .peer = "bob"});
  source.add("bob", textMessage("b1", "bob", "Oi!", now.addSecs(-120)));
  Screen screen(source, QStringLiteral("bob"));
  ASSERT_NE(screen.page, nullptr);
  auto* chat = qvariant_cast<ChatViewModel*>(screen.page->property("viewModel"));
  ASSERT_NE(chat, nullptr);
  screen.window.requestActivate();
  QQuickItem* field = screen.find("messageField");
  ASSERT_NE(field, nullptr);
  QTest::mouseClick(&screen.window, Qt::LeftButton, {}, field->mapToScene(QPointF(20, 10)).toPoint());
  spin(100);
  ASSERT_TRUE(field->hasActiveFocus());

  // The nearest named item holding the focus.
  const auto focusedName = [&] {
    for (QQuickItem* item = screen.window.activeFocusItem(); item; item = item->parentItem()) {
      if (!item->objectName().isEmpty()) return item->objectName();
    }
    return QString();
  };
  QStringList reached;
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(&screen.window, Qt::Key_Tab);
    spin(30);
    reached << focusedName();
  }
  EXPECT_EQ(reached, (QStringList{"attachButton", "cameraButton", "micButton"}));
  EXPECT_TRUE(field->property("text").toString().isEmpty()) << "a tab was typed into the message";
  QTest::keyClick(&screen.window, Qt::Key_Backtab, Qt::ShiftModifier);
  QTest::keyClick(&screen.window, Qt::Key_Backtab, Qt::ShiftModifier);
  QTest::keyClick(&screen.window, Qt::Key_Backtab, Qt::ShiftModifier);
  spin(30);
  EXPECT_TRUE(field->hasActiveFocus());

  // The keys outside the page, as a closed dialog leaves them.
  screen.window.contentItem()->forceActiveFocus();
  const QList<QQuickItem*> bubbles = screen.findAll("bubble");
  ASSERT_EQ(bubbles.size(), 1);
  QTest::mouseClick(&screen.window, Qt::RightButton, {}, bubbles.first()->mapToScene(QPointF(20, 10)).toPoint());
  spin(100);
  ASSERT_EQ(chat->selection()->count(), 1);
  QTest::keyClick(&screen.window, Qt::Key_Escape);
  spin(100);
  EXPECT_EQ(chat->selection()->count(), 0);
  EXPECT_TRUE(screen.page->isVisible());
}

// The list reuses its rows for other messages as it scrolls: every row shown, all the way to the
// oldest message and back, shows its own message's parts and none of the last one's.
TEST(ChatScreenView, ReusedRowsShowOnlyTheirOwnMessage) {
  FakeChatSource source;
  Conversation conversation{.id = "ana", .name = "Ana", .peer = "ana"};
  const QDateTime start = QDateTime::currentDateTime().addDays(-3);
  enum Kind { text, reply, deleted, voice, viewOnce, kinds };
  const auto kindOf = [](int i) { return Kind((i * 7 + i / 5) % kinds); };
  constexpr int count = 240;
  for (int i = 0; i < count; ++i) {
    MessageOptions options;
    const Kind kind = kindOf(i);
    if (kind == reply) {
      options.replyToId = QStringLiteral("m%1").arg(i - 1);
      options.replyToText = QStringLiteral("citada %1").arg(i);
    }
    if (kind == voice) {
      options.attachmentType = QStringLiteral("audio");
      options.mediaDurationSeconds = 3;
    }
    options.isViewOnce = kind == viewOnce;
    Message message = textMessage(QStringLiteral("m%1").arg(i), i % 2 ? source.own : QStringLiteral("ana"),
                                  QStringLiteral("texto %1").arg(i), start.addSecs(90 * i), i % 2 == 1,
                                  MessageStatus::read, std::move(options));
    message.isDeleted = kind == deleted;
    conversation.messages.push_back(std::move(message));
  }
  source.conversations.insert("ana", std::move(conversation));
  Screen screen(source, QStringLiteral("ana"));
  ASSERT_NE(screen.page, nullptr);
  QQuickItem* list = screen.find("messageList");
  ASSERT_NE(list, nullptr);
  auto* content = list->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(content, nullptr);

  const auto namesIn = [](QQuickItem* root) {
    QSet<QString> names;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible()) return;
      if (!item->objectName().isEmpty()) names.insert(item->objectName());
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(root);
    return names;
  };
  QSet<QString> seen;
  const auto checkShownRows = [&] {
    for (QQuickItem* row : content->childItems()) {
      if (!row->isVisible()) continue;
      auto* model = qvariant_cast<QObject*>(row->property("model"));
      if (!model) continue;  // not a message row
      const QString id = model->property("messageId").toString();
      const int i = id.mid(1).toInt();
      seen.insert(id);
      const QSet<QString> names = namesIn(row);
      const Kind kind = kindOf(i);
      SCOPED_TRACE(id.toStdString());
      EXPECT_EQ(names.contains("deletedBody"), kind == deleted);
      EXPECT_EQ(names.contains("replyQuote"), kind == reply);
      EXPECT_EQ(names.contains("voicePlay"), kind == voice);
      EXPECT_EQ(names.contains("viewOnceBody"), kind == viewOnce);
      EXPECT_EQ(names.contains("messageText"), kind == text || kind == reply);
      EXPECT_EQ(names.contains("statusMark"), i % 2 == 1 && kind != deleted);
      if (kind == text || kind == reply) {
        QQuickItem* body = nullptr;
        std::function<void(QQuickItem*)> find = [&](QQuickItem* item) {
          if (item->objectName() == QLatin1String("messageText")) body = item;
          for (QQuickItem* child : item->childItems()) find(child);
        };
        find(row);
        EXPECT_TRUE(textOf(body).contains(QStringLiteral("texto %1").arg(i)));
      }
    }
  };
  // Towards the oldest message (smaller contentY, the list runs bottom to top) and back.
  for (const int direction : {-1, 1}) {
    for (int step = 0; step < 400; ++step) {
      const double origin = list->property("originY").toDouble();
      const double last = origin + list->property("contentHeight").toDouble() - list->height();
      const double from = list->property("contentY").toDouble();
      const double to = std::clamp(from + direction * 300.0, origin, std::max(origin, last));
      if (to == from) break;
      list->setProperty("contentY", to);
      spin(20);
      checkShownRows();
      if (::testing::Test::HasFailure()) return;
    }
  }
  EXPECT_GT(seen.size(), count / 2);
  EXPECT_TRUE(seen.contains(QStringLiteral("m0")));
  EXPECT_TRUE(seen.contains(QStringLiteral("m%1").arg(count - 1)));
}

// Rows whose messages went (deleted for everyone, expired, the conversation cleared) stay in the
// list's pool for reuse; a change of the chat's state that their bindings follow (the peer
// becoming a request, an accepted request) reads a message that is no longer there.
TEST(ChatScreenView, RowsOfMessagesThatWentReadNothingWhenTheChatChanges) {
  QmlWarnings warnings;
  FakeChatSource source;
  Conversation conversation{.id = "bob", .name = "Bob", .peer = "bob"};
  const QDateTime start = QDateTime::currentDateTime().addDays(-1);
  for (int i = 0; i < 80; ++i) {
    MessageOptions options;
    if (i % 3 == 0) {
      options.attachmentType = QStringLiteral("document");
      options.attachmentName = QStringLiteral("doc%1.pdf").arg(i);
      options.mediaBytes = QByteArray(100, 'x');
    }
    conversation.messages.push_back(textMessage(QStringLiteral("m%1").arg(i), i % 2 ? source.own : QStringLiteral("bob"),
                                                QStringLiteral("texto %1").arg(i), start.addSecs(60 * i), i % 2 == 1,
                                                MessageStatus::read, std::move(options)));
  }
  source.conversations.insert("bob", std::move(conversation));
  Screen screen(source, QStringLiteral("bob"));
  ASSERT_NE(screen.page, nullptr);
  QQuickItem* list = screen.find("messageList");
  ASSERT_NE(list, nullptr);
  // Up and back, so that rows go to the pool and come out of it.
  for (const double delta : {-2500.0, 2500.0}) {
    list->setProperty("contentY", list->property("contentY").toDouble() + delta);
    spin(50);
  }
  std::vector<Message>& messages = source.conversations["bob"].messages;
  for (const int keep : {40, 10, 0}) {
    messages.erase(messages.begin() + keep, messages.end());
    source.notify();
    spin(50);
    for (const bool request : {true, false}) {
      if (request) source.requests.insert("bob");
      else source.requests.clear();
      source.notify();
      spin(50);
    }
  }
  EXPECT_TRUE(warnings.all().isEmpty()) << warnings.all().join(QLatin1Char('\n')).toStdString();
}

// A message that arrives while the chat is open plays its entrance once (fading in from
// transparent); the messages that were there show as they are.
TEST(ChatScreenView, ANewMessagePlaysItsEntranceOnce) {
  FakeChatSource source;
  const QDateTime now = QDateTime::currentDateTime();
  Conversation conversation{.id = "ana", .name = "Ana", .peer = "ana"};
  conversation.messages.push_back(textMessage("m1", "ana", "antiga", now.addSecs(-120)));
  source.conversations.insert("ana", conversation);
  Screen screen(source, QStringLiteral("ana"));
  ASSERT_NE(screen.page, nullptr);
  QQuickItem* list = screen.find("messageList");
  ASSERT_NE(list, nullptr);
  const auto rowOf = [&](const QString& id) -> QQuickItem* {
    auto* content = list->property("contentItem").value<QQuickItem*>();
    for (QQuickItem* row : content->childItems()) {
      auto* model = qvariant_cast<QObject*>(row->property("model"));
      if (model && model->property("messageId").toString() == id && row->isVisible()) return row;
    }
    return nullptr;
  };
  ASSERT_NE(rowOf("m1"), nullptr);
  EXPECT_EQ(rowOf("m1")->property("entrance").toDouble(), 1.0);

  source.conversations["ana"].messages.push_back(textMessage("m2", "ana", "nova", now));
  source.notify();
  QQuickItem* fresh = nullptr;
  double firstSeen = 1;
  QElapsedTimer timer;
  timer.start();
  while (!fresh && timer.elapsed() < 2000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    fresh = rowOf("m2");
    if (fresh) firstSeen = fresh->property("entrance").toDouble();
  }
  ASSERT_NE(fresh, nullptr);
  EXPECT_LT(firstSeen, 0.9);
  // The entrance runs on the animation clock, which a busy machine slows down.
  QDeadlineTimer played(std::chrono::seconds(30));
  while (fresh->property("entrance").toDouble() < 1.0 && !played.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  EXPECT_EQ(fresh->property("entrance").toDouble(), 1.0);
  EXPECT_EQ(rowOf("m1")->property("entrance").toDouble(), 1.0);
  // Once shown, the entrance is not owed again: a rebuild leaves the bubble as it is.
  source.notify();
  spin(50);
  EXPECT_EQ(rowOf("m2")->property("entrance").toDouble(), 1.0);
}


// The animations' clock, moved by the test: each frame of an animation is seen, whatever the
// machine's load.
class SteppedClock final : public QAnimationDriver {
 public:
  SteppedClock() { install(); }
  ~SteppedClock() override { uninstall(); }
  qint64 elapsed() const override { return _now; }
  void step(int ms) {
    _now += ms;
    advance();
  }

 private:
  qint64 _now = 0;
};

// The jump-down button's way out overshoots on its curve: it shrinks to nothing and goes, never
// turning over into a tiny mirrored button (which the software renderer crashed drawing).
TEST(ChatScreenView, TheJumpDownButtonShrinksAwayWithoutTurningOver) {
  FakeChatSource source;
  Conversation conversation{.id = "ana", .name = "Ana", .peer = "ana"};
  conversation.messages.push_back(textMessage("m1", "ana", "oi", QDateTime::currentDateTime()));
  source.conversations.insert("ana", conversation);
  Screen screen(source, QStringLiteral("ana"));
  ASSERT_NE(screen.page, nullptr);
  QQuickItem* button = screen.find("jumpDownButton");
  ASSERT_NE(button, nullptr);
  auto* chat = qvariant_cast<ChatViewModel*>(screen.page->property("viewModel"));
  ASSERT_NE(chat, nullptr);
  ASSERT_FALSE(chat->showJumpDown());
  SteppedClock clock;
  double lowest = 1, highest = 0;
  bool stepped = false;
  // Every frame of the animation, drawn by the software renderer while the button shows.
  const auto frames = [&](double endScale) {
    lowest = 1, highest = 0;
    const auto look = [&] {
      lowest = std::min(lowest, button->scale());
      highest = std::max(highest, button->scale());
      if (button->isVisible()) screen.window.grabWindow();
    };
    const double before = button->scale();
    // A render loop that installed its own driver first keeps ours out (Qt only warns): ours is
    // then never started, the steps move nothing and what moved ran on the real clock.
    bool driving = false;
    for (int t = 0; t < 400; t += 4) {
      clock.step(4);
      QCoreApplication::processEvents();
      driving = driving || clock.isRunning();
      look();
    }
    stepped = driving && button->scale() != before;
    // Then the animation is watched frame by frame on the real clock until it ends.
    QDeadlineTimer deadline(std::chrono::seconds(30));
    while (button->scale() != endScale && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      look();
    }
  };
  // The list reports it is far from the newest end, then back at it.
  chat->listScrolled(2000, 0);
  ASSERT_TRUE(chat->showJumpDown());
  frames(1.0);
  // Frames seen on the real clock may miss the top of the curve.
  if (stepped) {
    EXPECT_GT(highest, 1.0) << "the way in keeps its overshoot";
  }
  EXPECT_EQ(button->scale(), 1.0);
  EXPECT_TRUE(button->isVisible());
  screen.grab(QStringLiteral("chat_jump_down"));

  chat->listScrolled(0, 2000);
  ASSERT_FALSE(chat->showJumpDown());
  frames(0.0);
  EXPECT_GE(lowest, 0.0);
  EXPECT_EQ(button->scale(), 0.0);
  EXPECT_FALSE(button->isVisible());
}

// Sending from far up the chat brings the list to the newest end, the new message whole, and the
// jump-down button goes away with nothing counted as new while away.
TEST(ChatScreenView, SendingFromFarUpLandsOnTheNewestEnd) {
  FakeChatSource source;
  const QDateTime now = QDateTime::currentDateTime();
  Conversation conversation{.id = "ana", .name = "Ana", .peer = "ana"};
  for (int i = 0; i < 60; ++i) {
    conversation.messages.push_back(textMessage(QStringLiteral("m%1").arg(i), "ana",
                                                QStringLiteral("mensagem %1").arg(i), now.addSecs(-3600 + i)));
  }
  source.conversations.insert("ana", conversation);
  Screen screen(source, QStringLiteral("ana"));
  ASSERT_NE(screen.page, nullptr);
  QQuickItem* list = screen.find("messageList");
  ASSERT_NE(list, nullptr);
  auto* chat = qvariant_cast<ChatViewModel*>(screen.page->property("viewModel"));
  ASSERT_NE(chat, nullptr);
  list->setProperty("contentY", list->property("contentY").toDouble() - 1500);
  spin(200);
  ASSERT_TRUE(chat->showJumpDown());

  // The account stores the message at once and announces it, as the running service does.
  ASSERT_TRUE(chat->send(QStringLiteral("de volta")));
  Message sent = textMessage("mine", source.own, "de volta", now, /*mine=*/true, MessageStatus::pending);
  source.conversations["ana"].messages.push_back(sent);
  source.notify();
  spin(800);
  EXPECT_TRUE(list->property("atYEnd").toBool());
  EXPECT_FALSE(chat->showJumpDown());
  EXPECT_TRUE(chat->jumpBadge().isEmpty());
}

// The application drops a chat screen before the screen's first-frame step ran (an account
// switch rebuilds it whole; a page stack destroys the pages it made): the step runs no script of
// the gone screen, and the account is not left with the chat open.
TEST(ChatScreenView, AScreenGoneBeforeItsFirstFrameStepLeavesNothingOpen) {
  const struct {
    const char* name;
    bool viaLoader;
  } cases[] = {{"destroyed by script", false}, {"loader inactive", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QmlWarnings warnings;
    FakeChatSource source;
    source.conversations.insert("bob", Conversation{.id = "bob", .name = "Bob", .peer = "bob"});
    {
      LoadedScreen loaded(source, QStringLiteral("bob"), c.viaLoader);
      ASSERT_NE(loaded.screen(), nullptr);
      // Before the event loop runs again.
      if (c.viaLoader) {
        loaded.root->setProperty("active", false);
        EXPECT_EQ(source.closedKeys, QStringList{QStringLiteral("bob")});
      } else {
        QMetaObject::invokeMethod(loaded.root, "destroyScreen");
      }
      spin(300);
      EXPECT_EQ(loaded.screen(), nullptr);
    }
    spin(100);
    EXPECT_TRUE(warnings.all().isEmpty()) << warnings.all().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(source.closedKeys, QStringList{QStringLiteral("bob")});
    // A screen only queued for destruction may still open; it closes after.
    EXPECT_LE(source.openedKeys.size(), c.viaLoader ? 0 : 1);
  }
}

// A compose page that answers after its chat screen is gone finds nothing to call into, and
// nothing is sent.
TEST(ChatScreenView, AComposePageAnsweringAfterItsChatIsGoneSendsNothing) {
  QmlWarnings warnings;
  FakeChatSource source;
  source.conversations.insert("bob", Conversation{.id = "bob", .name = "Bob", .peer = "bob"});
  LoadedScreen loaded(source, QStringLiteral("bob"));
  ASSERT_NE(loaded.screen(), nullptr);
  spin(200);
  auto* attachments = qvariant_cast<ChatAttachments*>(loaded.screen()->property("attachmentsModel"));
  ASSERT_NE(attachments, nullptr);
  QImage picture(32, 32, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  QCoro::connect(attachments->previewAndSendImage(png), attachments, [] {});
  ASSERT_TRUE(QTest::qWaitFor([&] { return loaded.root->property("requests").toInt() == 1; }, 30000));

  loaded.root->setProperty("active", false);
  spin(300);
  ASSERT_EQ(loaded.screen(), nullptr);
  const QVariantMap result{{QStringLiteral("bytes"), png}, {QStringLiteral("caption"), QStringLiteral("oi")}};
  QMetaObject::invokeMethod(loaded.root, "answer", Q_ARG(QVariant, result));
  spin(200);
  EXPECT_TRUE(warnings.all().isEmpty()) << warnings.all().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(source.sent.empty());
}

// The delete dialog sizes itself once, in a narrow window (its buttons wrap) and a wide one.
TEST(ChatScreenView, TheDeleteDialogSizesWithoutABindingLoop) {
  for (const int width : {360, 900}) {
    SCOPED_TRACE(width);
    QmlWarnings warnings;
    FakeChatSource source;
    source.conversations.insert("bob", Conversation{.id = "bob", .name = "Bob", .peer = "bob"});
    source.add("bob", textMessage("m1", "me", "Até amanhã", QDateTime::currentDateTime().addSecs(-60), true,
                                  MessageStatus::read));
    Screen screen(source, QStringLiteral("bob"), width, 700);
    ASSERT_NE(screen.page, nullptr);
    auto* chat = qvariant_cast<ChatViewModel*>(screen.page->property("viewModel"));
    ASSERT_NE(chat, nullptr);
    chat->selection()->toggle(QStringLiteral("m1"));
    spin(100);
    QObject* dialog = screen.page->findChild<QObject*>(QStringLiteral("deleteDialog"));
    ASSERT_NE(dialog, nullptr);
    QMetaObject::invokeMethod(dialog, "open");
    // Its opening transition runs on the animation clock, slower on a busy machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->property("opened").toBool(); }, 30000));
    QList<QQuickItem*> buttons;
    for (const char* name : {"deleteForEveryone", "deleteForMe", "deleteCancel"}) {
      QQuickItem* button = screen.find(name);
      ASSERT_NE(button, nullptr) << name;
      EXPECT_TRUE(button->isVisible()) << name;
      buttons << button;
    }
    // Every button lies inside the dialog's box, which stays inside the window.
    auto* box = qobject_cast<QQuickItem*>(qvariant_cast<QObject*>(dialog->property("background")));
    ASSERT_NE(box, nullptr);
    const QRectF boxRect = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    EXPECT_GE(boxRect.left(), 0);
    EXPECT_LE(boxRect.right(), width);
    for (QQuickItem* button : buttons) {
      const QRectF rect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
      EXPECT_TRUE(boxRect.contains(rect)) << button->objectName().toStdString();
    }
    screen.grab(QStringLiteral("chat_delete_dialog_%1").arg(width));
    QMetaObject::invokeMethod(dialog, "close");
    spin(300);
    EXPECT_TRUE(warnings.all().isEmpty()) << warnings.all().join(QLatin1Char('\n')).toStdString();
  }
}

// A bubble's width follows the window's without feeding back into itself: a group's bubbles of
// every kind, the window narrowed and widened across the widths where texts begin and stop
// wrapping, while new messages arrive.
TEST(ChatScreenView, BubblesFollowTheWindowWidthWithoutABindingLoop) {
  QmlWarnings warnings;
  FakeChatSource source;
  const QDateTime now = QDateTime::currentDateTime();
  const QString key = addGroupTurma(source);
  const QString words = QStringLiteral("palavra ").repeated(40).trimmed();
  const QString longName = QStringLiteral("Ana Beatriz de Albuquerque Figueiredo Nascimento");
  int at = -900;
  const auto add = [&](const char* id, const char* sender, const QString& text, MessageOptions options = {}) {
    const bool mine = QLatin1String(sender) == QLatin1String("me");
    if (!mine && !options.senderDisplayName) options.senderDisplayName = QString::fromLatin1(sender);
    source.add(key, textMessage(QString::fromLatin1(id), QString::fromLatin1(sender), text, now.addSecs(at += 20),
                                mine, MessageStatus::read, options));
  };
  add("a1", "ana", words, {.senderDisplayName = longName});
  add("a2", "ana", QStringLiteral("مرحبا بالعالم"));
  add("a3", "ana", QStringLiteral("😀👍🏽 <b>negrito</b> & \"aspas\""));
  add("b1", "bia", QStringLiteral("relatorio-trimestral-final-versao-dois.pdf"),
      {.attachmentType = "document", .attachmentName = "relatorio-trimestral-final-versao-dois.pdf",
       .mediaBytes = QByteArray(3493, 'x')});
  add("m1", "me", QStringLiteral("Concordo"), {.replyToId = "a1", .replyToSender = longName, .replyToText = words});
  add("m2", "me", QStringLiteral("a").repeated(90));
  add("b2", "bia", QStringLiteral("Oi"), {.isEdited = true});
  add("m3", "me", QString(), {.isDeleted = true});
  Screen screen(source, key, 1280, 720);
  ASSERT_NE(screen.page, nullptr);

  // Across the narrow/wide threshold, down to the narrowest bubble and back.
  const int widths[] = {841, 839, 480, 300, 700, 1400};
  int next = 0;
  for (const int width : widths) {
    SCOPED_TRACE(width);
    screen.window.resize(width, 720);
    screen.page->setSize(QSizeF(width, 720));
    // A message arriving mid-resize makes and lays out a row meanwhile.
    ++next;
    add(qPrintable(QStringLiteral("n%1").arg(next)), next % 2 ? "bia" : "me", words.left(width / 8));
    source.notify();
    const double limit = std::max(220.0, std::min(620.0, width * 0.78));
    QDeadlineTimer deadline(std::chrono::seconds(30));
    bool settled = false;
    while (!settled && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      const QList<QQuickItem*> bubbles = screen.findAll("bubble");
      settled = !bubbles.isEmpty() && std::all_of(bubbles.begin(), bubbles.end(), [&](QQuickItem* bubble) {
        return bubble->width() <= limit * 1.09 + 0.5 && bubble->width() >= 80;
      });
    }
    EXPECT_TRUE(settled);
  }
  EXPECT_TRUE(warnings.all().isEmpty()) << warnings.all().join(QLatin1Char('\n')).toStdString();

  // Rows made while the chat is out of sight (another page over it) lay their texts out only
  // once shown again.
  screen.page->setVisible(false);
  const QStringList hidden = {QStringLiteral("h1"), QStringLiteral("h2"), QStringLiteral("h3")};
  add("h1", "ana", words);
  add("h2", "bia", QStringLiteral("Oi, turma"));
  add("h3", "me", words.left(60));
  source.notify();
  const auto rowsMade = [&] {
    int made = 0;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String("bubble")) {
        auto* model = qvariant_cast<QObject*>(item->parentItem()->parentItem()->parentItem()->property("model"));
        if (model && hidden.contains(model->property("messageId").toString())) ++made;
      }
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(screen.window.contentItem());
    return made;
  };
  QDeadlineTimer deadline(std::chrono::seconds(30));
  while (rowsMade() < hidden.size() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(rowsMade(), hidden.size());
  screen.page->setVisible(true);
  const auto shownRight = [&] {
    const QList<QQuickItem*> bubbles = screen.findAll("bubble");
    return bubbles.size() >= hidden.size() && std::all_of(bubbles.begin(), bubbles.end(), [](QQuickItem* bubble) {
      return bubble->width() >= 80 && bubble->width() <= 620 * 1.09 + 0.5;
    });
  };
  deadline = QDeadlineTimer(std::chrono::seconds(30));
  while (!shownRight() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(shownRight());
  EXPECT_TRUE(warnings.all().isEmpty()) << warnings.all().join(QLatin1Char('\n')).toStdString();
}

}  // namespace
}  // namespace brindamel::testing
