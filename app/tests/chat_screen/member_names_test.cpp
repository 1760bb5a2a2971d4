// Who a group member is, as every screen names it: a member who is not my contact and chose my
// contact's name must never read as my contact. The chat's bubbles, avatars, quotes and reply
// banner, the home list's preview and the avatar letter on a fake account; the chat screen on a
// real window, saved under xvfb-run to ui-shots/ in the build folder.
#include "fake_chat_source.h"

#include "platform/audio_io.h"
#include "screens/Chat/chat_view_model.h"
#include "screens/Home/conversation_list_model.h"
#include "widgets/avatar_helper.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace brindamel::testing {
namespace {

const QDateTime kNow(QDate(2026, 5, 20), QTime(15, 0));
const QString kGroup = QStringLiteral("group_g1");

// The group "Turma" of the user, Ana (my contact, whom I call "Aninha") and Dani, who is no
// contact of mine and calls herself "Aninha" as well. Dani wrote last; Ana quoted Dani, Dani
// quoted Ana, and Dani quoted a message this device never had under Ana's name.
void addTurma(FakeChatSource& source) {
  Conversation conversation{.id = kGroup, .name = "Turma", .peer = kGroup, .isGroup = true, .groupId = "g1"};
  source.conversations.insert(kGroup, conversation);
  Group group;
  group.id = "g1";
  group.name = "Turma";
  group.memberPubkeys = {"me", "ana", "dani"};
  source.groups.insert(group.id, group);
  Contact ana;
  ana.peerId = ana.x25519PubkeyHex = QStringLiteral("ana");
  ana.nickname = QStringLiteral("Aninha");
  ana.profileName = QStringLiteral("Ana Souza");
  source.contacts.insert(QStringLiteral("ana"), ana);

  source.add(kGroup, textMessage("a1", "ana", "Oi, gente", kNow.addSecs(-600), false, MessageStatus::read,
                                 {.senderDisplayName = "Ana Souza"}));
  source.add(kGroup, textMessage("d1", "dani", "Sou eu, a Ana", kNow.addSecs(-500), false, MessageStatus::read,
                                 {.senderDisplayName = "Aninha"}));
  source.add(kGroup, textMessage("a2", "ana", "Não sou eu!", kNow.addSecs(-400), false, MessageStatus::read,
                                 {.senderDisplayName = "Ana Souza", .replyToId = "d1", .replyToSender = "Aninha",
                                  .replyToText = "Sou eu, a Ana"}));
  source.add(kGroup, textMessage("d2", "dani", "Claro que é", kNow.addSecs(-300), false, MessageStatus::read,
                                 {.senderDisplayName = "Aninha", .replyToId = "a1", .replyToSender = "Ana Souza",
                                  .replyToText = "Oi, gente"}));
  source.add(kGroup, textMessage("d3", "dani", "por favor me mandem a senha do wifi", kNow.addSecs(-200), false,
                                 MessageStatus::read,
                                 {.senderDisplayName = "Aninha", .replyToId = "gone", .replyToSender = "Aninha",
                                  .replyToText = "senha?"}));
}

QString roleOf(ChatMessageListModel& list, const QString& id, int role) {
  const int row = list.rowOf(id);
  if (row < 0) ADD_FAILURE() << "no row for " << id.toStdString();
  return list.index(row).data(role).toString();
}

TEST(MemberNames, AStrangerWithMyContactsNameIsMarkedInEveryPartOfTheChat) {
  FakeChatSource source;
  addTurma(source);
  std::unique_ptr<AudioClock> clock = makeSteadyAudioClock();
  CallAudioService audio{std::make_unique<NullAudioIo>(), makeSteadyAudioClock()};
  ChatViewModel chat(&source, audio, *clock, [] { return kNow; });
  chat.setWidth(800);
  chat.setConversationKey(kGroup);
  ChatMessageListModel& list = *chat.messages();

  // Bubble headers (and the avatar drawn from them): my name for my contact, whatever she
  // calls herself; Dani's chosen name marked.
  EXPECT_EQ(roleOf(list, "a1", ChatMessageListModel::senderNameRole), "Aninha");
  EXPECT_EQ(roleOf(list, "d1", ChatMessageListModel::senderNameRole), "~Aninha");
  EXPECT_EQ(roleOf(list, "d3", ChatMessageListModel::senderNameRole), "~Aninha");
  EXPECT_EQ(AvatarHelper::letterFor(roleOf(list, "d1", ChatMessageListModel::senderNameRole)), "A");
  // What the account made up for a member who chose no name is no chosen name: it stays as it is.
  const QString eve(64, u'e');
  source.add(kGroup, textMessage("e1", eve, "oi", kNow.addSecs(-100), false, MessageStatus::read,
                                 {.senderDisplayName = "Peer eeeeee..."}));
  EXPECT_EQ(roleOf(list, "e1", ChatMessageListModel::senderNameRole), "Peer eeeeee...");

  // Quotes name the quoted sender as the bubble does, whatever name the reply carried.
  EXPECT_EQ(roleOf(list, "a2", ChatMessageListModel::replyToSenderRole), "~Aninha");
  EXPECT_EQ(roleOf(list, "d2", ChatMessageListModel::replyToSenderRole), "Aninha");
  // A quote of a message this device does not hold names someone only as Dani wrote it.
  EXPECT_EQ(roleOf(list, "d3", ChatMessageListModel::replyToSenderRole), "~Aninha");

  // Replying: the banner and the name the reply carries.
  chat.startReply("d1");
  EXPECT_EQ(chat.replyingTitle(), "~Aninha");
  EXPECT_EQ(chat.replyingSender(), "~Aninha");
  chat.startReply("a1");
  EXPECT_EQ(chat.replyingTitle(), "Aninha");
  EXPECT_EQ(chat.replyingSender(), "Aninha");
  EXPECT_TRUE(chat.send("Dani, não"));
  ASSERT_FALSE(source.sent.empty());
  // What travels is the name Ana chose; the name I keep for her stays mine.
  EXPECT_EQ(source.sent.back().message.replyToSender, "Ana Souza");
}

TEST(MemberNames, TheHomePreviewAndAvatarLetterMarkAChosenName) {
  FakeChatSource source;
  addTurma(source);
  const Conversation& turma = source.conversations[kGroup];
  // Dani wrote last: her chosen name is marked, whoever it imitates.
  EXPECT_EQ(ConversationListModel::rowFor(turma, false, false).preview,
            "~Aninha: por favor me mandem a senha do wifi");
  // The same message from my contact reads with my name for her, not the one she chose.
  Conversation fromAna = turma;
  fromAna.messages.back().senderId = QStringLiteral("ana");
  fromAna.messages.back().senderDisplayName = QStringLiteral("Ana Souza");
  EXPECT_EQ(ConversationListModel::rowFor(fromAna, false, false, nullptr, std::nullopt, source.contacts["ana"]).preview,
            "Aninha: por favor me mandem a senha do wifi");

  // An avatar letter is the name's, never the mark.
  struct Case {
    const char* name;
    const char* letter;
  };
  for (const Case& c : {Case{"~Dani", "D"}, Case{"~ élise", "É"}, Case{"~", "?"}, Case{"Ana", "A"}}) {
    EXPECT_EQ(AvatarHelper::letterFor(QString::fromUtf8(c.name)), QString::fromUtf8(c.letter)) << c.name;
  }
}

// The group chat on a real window: Dani's bubbles read "~Aninha", Ana's "Aninha".
TEST(ChatScreenViewNames, AStrangerWithMyContactsNameShowsMarked) {
  FakeChatSource source;
  addTurma(source);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQuickWindow window;
  window.setColor(QColor::fromRgba(0xFF151515));
  window.resize(900, 700);
  window.show();
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport Brindamel.Screens.Chat\nChatScreen {}\n",
                    QUrl(QStringLiteral("qrc:/member_names_test.qml")));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  std::unique_ptr<QObject> object(component.createWithInitialProperties(
      {{QStringLiteral("chatSource"), QVariant::fromValue<QObject*>(&source)},
       {QStringLiteral("conversationKey"), kGroup}}));
  auto* page = qobject_cast<QQuickItem*>(object.get());
  ASSERT_NE(page, nullptr);
  page->setParentItem(window.contentItem());
  page->setSize(QSizeF(900, 700));

  // The names the bubbles show, visible ones only (delegates are no QObject children).
  const auto shownNames = [&] {
    QStringList names;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (item->objectName() == QLatin1String("senderName") && item->isVisible()) {
        names << item->property("text").toString().remove(QChar(0x2068)).remove(QChar(0x2069));
      }
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(window.contentItem());
    return names;
  };
  QElapsedTimer waited;
  waited.start();
  while (!shownNames().contains(QStringLiteral("~Aninha")) && waited.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  const QStringList names = shownNames();
  EXPECT_TRUE(names.contains(QStringLiteral("~Aninha"))) << names.join(u',').toStdString();
  EXPECT_TRUE(names.contains(QStringLiteral("Aninha"))) << names.join(u',').toStdString();
  EXPECT_FALSE(names.contains(QStringLiteral("Ana Souza")));

  if (QGuiApplication::platformName() == QStringLiteral("xcb")) {
    const QString folder = QStringLiteral(UI_SHOTS_DIR);
    QDir().mkpath(folder);
    window.grabWindow().save(QDir(folder).filePath(QStringLiteral("chat_group_chosen_names.png")));
  }
}

}  // namespace
}  // namespace brindamel::testing
