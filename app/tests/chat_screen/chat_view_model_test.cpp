// The chat's view-model on a fake account: the header by kind of chat, the unread divider caught
// at opening, new messages near or away from the newest end, sending, replying and editing, older
// pages, and the day labels.
#include "fake_chat_source.h"

#include "models/conversation.h"
#include "platform/audio_io.h"
#include "screens/Chat/chat_texts.h"
#include "screens/Chat/chat_view_model.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

namespace brindamel::testing {
namespace {

const QDateTime kNow(QDate(2026, 5, 20), QTime(15, 0));
const QString kPeer = QStringLiteral("ana");

struct Fixture {
  FakeChatSource source;
  std::unique_ptr<AudioClock> clock = makeSteadyAudioClock();
  CallAudioService audio{std::make_unique<NullAudioIo>(), makeSteadyAudioClock()};
  std::unique_ptr<ChatViewModel> chat;

  void open(const QString& key, double width = 800) {
    chat = std::make_unique<ChatViewModel>(&source, audio, *clock, [] { return kNow; });
    chat->setWidth(width);
    chat->setConversationKey(key);
  }
};

Contact contactNamed(const QString& key, const QString& nickname, const QString& profile) {
  Contact contact;
  contact.peerId = key;
  contact.x25519PubkeyHex = key;
  contact.nickname = nickname;
  contact.profileName = profile;
  return contact;
}

TEST(ChatViewModel, HeaderByKindOfChat) {
  const struct Row {
    const char* name;
    QString key;
    std::function<void(FakeChatSource&)> setUp;
    double width;
    QString kind;
    QString subtitle;
    bool green;
    bool canCall;
    bool showMenu;
    bool saveContactBar;
    QString bottomBar;
  } rows[] = {
      {"saved, wide: no menu", QString::fromUtf16(kSavedMessagesId), [](FakeChatSource&) {}, 560,
       "saved", "Só você vê · seus aparelhos", true, false, false, false, "input"},
      {"saved, compact: a menu", QString::fromUtf16(kSavedMessagesId), [](FakeChatSource&) {}, 559,
       "saved", "Só você vê · seus aparelhos", true, false, true, false, "input"},
      {"group, only me online", "group_g1",
       [](FakeChatSource& s) {
         Conversation c{.id = "group_g1", .name = "Turma", .peer = "group_g1", .isGroup = true,
                        .groupId = "g1"};
         s.conversations.insert(c.id, c);
         Group g;
         g.id = "g1";
         g.name = "Turma";
         g.memberPubkeys = {"me", "ana", "bia"};
         s.groups.insert(g.id, g);
       },
       800, "group", "3 membros • 1 online", true, false, true, false, "input"},
      {"group I was removed from", "group_g1",
       [](FakeChatSource& s) {
         Conversation c{.id = "group_g1", .name = "Turma", .peer = "group_g1", .isGroup = true,
                        .groupId = "g1"};
         s.conversations.insert(c.id, c);
         Group g;
         g.id = "g1";
         g.memberPubkeys = {"ana", "bia"};
         g.isKicked = true;
         s.groups.insert(g.id, g);
       },
       800, "group", "2 membros • offline", false, false, true, false, "kicked"},
      {"group left to me alone: one member, singular", "group_g1",
       [](FakeChatSource& s) {
         Conversation c{.id = "group_g1", .name = "Turma", .peer = "group_g1", .isGroup = true,
                        .groupId = "g1"};
         s.conversations.insert(c.id, c);
         Group g;
         g.id = "g1";
         g.memberPubkeys = {"me"};
         s.groups.insert(g.id, g);
       },
       800, "group", "1 membro • 1 online", true, false, true, false, "input"},
      {"message request", kPeer, [](FakeChatSource& s) { s.requests.insert(kPeer); }, 800,
       "request", "Não está nos seus contatos", false, false, true, false, "request"},
      {"contact with a nickname, online", kPeer,
       [](FakeChatSource& s) {
         s.contacts.insert(kPeer, contactNamed(kPeer, "Aninha", "Ana Souza"));
         s.online.insert(kPeer);
       },
       800, "direct", "~ Ana Souza · Online", true, true, true, false, "input"},
      {"stranger, offline", kPeer, [](FakeChatSource&) {}, 800, "direct", "Offline", false, false,
       true, true, "input"},
      {"blocked contact", kPeer,
       [](FakeChatSource& s) {
         s.contacts.insert(kPeer, contactNamed(kPeer, "", "Ana"));
         s.blockedKeys.insert(kPeer);
       },
       800, "direct", "Offline", false, false, true, false, "blocked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    row.setUp(f.source);
    f.open(row.key, row.width);
    const ChatViewModel& chat = *f.chat;
    EXPECT_EQ(chat.kind(), row.kind);
    EXPECT_EQ(chat.subtitle(), row.subtitle);
    EXPECT_EQ(chat.subtitleGreen(), row.green);
    EXPECT_EQ(chat.canCall(), row.canCall);
    EXPECT_EQ(chat.showMenu(), row.showMenu);
    EXPECT_EQ(chat.showSaveContactBar(), row.saveContactBar);
    EXPECT_EQ(chat.bottomBar(), row.bottomBar);
  }
}

TEST(ChatViewModel, UnreadDividerIsCaughtAtOpeningAndGoesWithASend) {
  Fixture f;
  const auto at = [](int secondsAgo) { return kNow.addSecs(-secondsAgo); };
  f.source.add(kPeer, textMessage("read", kPeer, "x", at(900), false, MessageStatus::read));
  f.source.add(kPeer, textMessage("mine", "me", "x", at(800), true, MessageStatus::sent));
  f.source.add(kPeer, textMessage("sys", "system", "x", at(700)));
  f.source.add(kPeer, textMessage("gone", kPeer, "x", at(600), false, MessageStatus::delivered,
                                  {.expiresInSeconds = 30}));
  for (const char* id : {"u1", "u2", "u3"}) {
    f.source.add(kPeer, textMessage(id, kPeer, "x", at(500 - 100 * (id[1] - '0'))));
  }
  f.open(kPeer);
  EXPECT_EQ(f.chat->unreadCount(), 3);
  EXPECT_EQ(f.chat->firstUnreadId(), "u1");
  EXPECT_EQ(f.chat->messages()->rowCount(), 6);  // the expired one is not shown
  QSignalSpy unread(f.chat.get(), &ChatViewModel::scrollToUnreadRequested);
  f.chat->opened();
  EXPECT_EQ(f.source.openedKeys, QStringList{kPeer});
  EXPECT_EQ(unread.count(), 1);

  // Read meanwhile: the divider stays until something is sent.
  f.source.conversations[kPeer].messages.back().status = MessageStatus::read;
  f.source.notify();
  EXPECT_EQ(f.chat->firstUnreadId(), "u1");
  EXPECT_TRUE(f.chat->send("oi"));
  EXPECT_TRUE(f.chat->firstUnreadId().isEmpty());
}

TEST(ChatViewModel, NewMessagesScrollOrRaiseTheBadge) {
  Fixture f;
  f.source.add(kPeer, textMessage("m0", kPeer, "x", kNow.addSecs(-60)));
  f.open(kPeer);
  QSignalSpy scrolls(f.chat.get(), &ChatViewModel::scrollToNewestRequested);
  int n = 0;
  const auto arrive = [&] {
    f.source.add(kPeer, textMessage(QStringLiteral("n%1").arg(++n), kPeer, "x", kNow));
  };

  f.chat->listScrolled(100, 5000);
  arrive();
  EXPECT_EQ(scrolls.count(), 1);
  EXPECT_EQ(f.chat->jumpBadge(), "");
  EXPECT_FALSE(f.chat->showJumpDown());

  f.chat->listScrolled(200, 5000);
  EXPECT_TRUE(f.chat->showJumpDown());
  arrive();
  EXPECT_EQ(scrolls.count(), 1);
  EXPECT_EQ(f.chat->jumpBadge(), "1");
  for (int i = 0; i < 150; ++i) arrive();
  EXPECT_EQ(f.chat->jumpBadge(), "99+");
  f.chat->listScrolled(140, 5000);
  EXPECT_EQ(f.chat->jumpBadge(), "");
  EXPECT_FALSE(f.chat->showJumpDown());

  // Read only in the foreground.
  QCoreApplication::processEvents();
  f.source.readKeys.clear();
  f.source.foreground = false;
  arrive();
  QCoreApplication::processEvents();
  EXPECT_TRUE(f.source.readKeys.isEmpty());
  f.source.foreground = true;
  f.source.notify();
  QCoreApplication::processEvents();
  EXPECT_EQ(f.source.readKeys, QStringList{kPeer});
}

// Whichever way messages arrive, each one not seen before animates in once and brings the list
// to the newest end; messages already seen, or seen and back again, do neither.
TEST(ChatViewModel, NewMessagesAreFreshOnceWhereverTheyArrive) {
  const auto at = [](int secondsAgo) { return kNow.addSecs(-secondsAgo); };
  const struct Case {
    const char* name;
    std::function<void(FakeChatSource&)> change;
    QStringList fresh;
  } cases[] = {
      {"a new message at the newest end",
       [&](FakeChatSource& s) { s.add(kPeer, textMessage("n1", kPeer, "x", at(10))); }, {"n1"}},
      // History loaded at the far end did not just arrive: no entrance, no scroll, no badge.
      {"an older page at the far end",
       [&](FakeChatSource& s) {
         auto& messages = s.conversations[kPeer].messages;
         messages.insert(messages.begin(), {textMessage("o1", kPeer, "x", at(900)),
                                            textMessage("o2", "me", "x", at(800), true)});
         s.notify();
       },
       {}},
      {"a late message among the others",
       [&](FakeChatSource& s) { s.add(kPeer, textMessage("late", kPeer, "x", at(250))); }, {"late"}},
      {"a status change only",
       [&](FakeChatSource& s) {
         s.conversations[kPeer].messages.back().status = MessageStatus::read;
         s.notify();
       },
       {}},
      {"a message removed and put back",
       [&](FakeChatSource& s) {
         auto& messages = s.conversations[kPeer].messages;
         const Message removed = messages[1];
         messages.erase(messages.begin() + 1);
         s.notify();
         s.add(kPeer, removed);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int i = 0; i < 4; ++i) {
      f.source.add(kPeer, textMessage(QStringLiteral("m%1").arg(i), i % 2 ? "me" : kPeer, "x", at(400 - 100 * i),
                                      i % 2 == 1));
    }
    f.open(kPeer);
    QSignalSpy scrolls(f.chat.get(), &ChatViewModel::scrollToNewestRequested);
    c.change(f.source);
    QStringList animated;
    const ChatMessageListModel& rows = *f.chat->messages();
    for (int r = rows.rowCount() - 1; r >= 0; --r) {
      if (rows.index(r).data(ChatMessageListModel::animateInRole).toBool()) animated << rows.messageAt(r)->id;
    }
    EXPECT_EQ(animated, c.fresh);
    EXPECT_EQ(scrolls.count(), c.fresh.isEmpty() ? 0 : 1);
    // Seen once, never fresh again.
    f.source.notify();
    EXPECT_EQ(scrolls.count(), c.fresh.isEmpty() ? 0 : 1);
  }
}

// A row's delegate may ask the account for something that changes it at once: that change waits
// until the list has applied the one before, and then shows.
TEST(ChatViewModel, AChangeWhileTheListAppliesWaitsForIt) {
  Fixture f;
  f.source.add(kPeer, textMessage("m0", kPeer, "x", kNow.addSecs(-60)));
  f.open(kPeer);
  bool echoed = false;
  QObject::connect(f.chat->messages(), &QAbstractItemModel::rowsInserted, f.chat.get(), [&] {
    if (std::exchange(echoed, true)) return;
    // Moves every message: what the list was given no longer stands where it was.
    f.source.conversations[kPeer].messages.shrink_to_fit();
    f.source.add(kPeer, textMessage("echo", "me", "x", kNow, true));
  });
  f.source.add(kPeer, textMessage("n1", kPeer, "x", kNow.addSecs(-30)));
  ASSERT_TRUE(echoed);
  QStringList rows;
  for (int r = 0; r < f.chat->messages()->rowCount(); ++r) rows << f.chat->messages()->messageAt(r)->id;
  EXPECT_EQ(rows, (QStringList{"echo", "n1", "m0"}));
}

// Made from QML, the chat is built once while its properties arrive: the conversation is read once
// for the unread divider and once for the list, however many properties there were.
TEST(ChatViewModel, OpeningFromQmlBuildsOnce) {
  FakeChatSource source;
  source.add(kPeer, textMessage("read", kPeer, "x", kNow.addSecs(-120), false, MessageStatus::read));
  source.add(kPeer, textMessage("u1", kPeer, "x", kNow.addSecs(-60)));
  source.conversationReads = 0;
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.rootContext()->setContextProperty(QStringLiteral("fakeSource"), &source);
  engine.rootContext()->setContextProperty(QStringLiteral("chatKey"), kPeer);
  engine.rootContext()->setContextProperty(QStringLiteral("chatName"), QStringLiteral("Ana"));
  QQmlComponent component(&engine);
  // Bound as the screen binds them, one after another.
  component.setData("import Brindamel.Screens.Chat\n"
                    "ChatViewModel { source: fakeSource; fallbackName: chatName; conversationKey: chatKey;"
                    " width: 700; windowWidth: 900 }\n",
                    QUrl(QStringLiteral("qrc:/chat_view_model_test.qml")));
  ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
  const std::unique_ptr<QObject> object(component.create());
  auto* chat = qobject_cast<ChatViewModel*>(object.get());
  ASSERT_NE(chat, nullptr) << component.errorString().toStdString();
  EXPECT_EQ(source.conversationReads, 2);
  EXPECT_EQ(chat->messages()->rowCount(), 2);
  EXPECT_EQ(chat->firstUnreadId(), "u1");
  EXPECT_EQ(chat->unreadCount(), 1);
  EXPECT_EQ(chat->title(), kPeer);
  // Complete, it follows every change at once.
  source.add(kPeer, textMessage("u2", kPeer, "x", kNow));
  EXPECT_EQ(chat->messages()->rowCount(), 3);
  chat->setProperty("conversationKey", QStringLiteral("bia"));
  EXPECT_EQ(chat->title(), "Ana");
}

TEST(ChatViewModel, SendReplyAndEdit) {
  Fixture f;
  f.source.add(kPeer, textMessage("in", kPeer, "pergunta", kNow.addSecs(-60)));
  f.source.add(kPeer, textMessage("own", "me", "resposta", kNow.addSecs(-30), true));
  f.open(kPeer);

  EXPECT_FALSE(f.chat->send("   "));
  EXPECT_TRUE(f.source.sent.empty());

  // A reply to a sender named neither in the message nor among the contacts.
  f.chat->startReply("in");
  EXPECT_EQ(f.chat->replyingTitle(), "Contato");
  EXPECT_EQ(f.chat->replyingSenderId(), kPeer);
  EXPECT_TRUE(f.chat->send("  claro  "));
  ASSERT_EQ(f.source.sent.size(), 1u);
  const ChatOutgoing& reply = f.source.sent.back().message;
  EXPECT_EQ(reply.text, "claro");
  EXPECT_EQ(reply.replyToId, "in");
  EXPECT_EQ(reply.replyToSender, "Contato");
  EXPECT_EQ(reply.replyToText, "pergunta");
  EXPECT_FALSE(reply.expiresInSeconds.has_value());
  EXPECT_TRUE(f.chat->replyingToId().isEmpty());

  // Replying to my own message: the banner says "Você", the reply carries my name.
  f.chat->startReply("own");
  EXPECT_EQ(f.chat->replyingTitle(), "Você");
  EXPECT_EQ(f.chat->replyingSender(), "Eu");

  // Someone who named themselves and is a contact: the banner and the reply both name them as
  // the user does.
  Message named = textMessage("named", kPeer, "oi", kNow.addSecs(-20));
  named.senderDisplayName = QStringLiteral("Ana Souza");
  f.source.add(kPeer, named);
  f.source.contacts.insert(kPeer, contactNamed(kPeer, "Aninha", "Ana Souza"));
  f.chat->startReply("named");
  EXPECT_EQ(f.chat->replyingTitle(), "Aninha");
  EXPECT_EQ(f.chat->replyingSender(), "Aninha");
  f.chat->cancelReply();

  // Editing changes the message and sends none.
  f.chat->startEdit("own");
  EXPECT_TRUE(f.chat->replyingToId().isEmpty());
  EXPECT_TRUE(f.chat->send("resposta certa"));
  EXPECT_EQ(f.source.sent.size(), 1u);
  ASSERT_EQ(f.source.edits.size(), 1u);
  EXPECT_EQ(f.source.edits.front().id, "own");
  EXPECT_EQ(f.source.edits.front().text, "resposta certa");
  EXPECT_TRUE(f.chat->editingMessageId().isEmpty());
  // Someone else's message cannot be edited.
  f.chat->startEdit("in");
  EXPECT_TRUE(f.chat->editingMessageId().isEmpty());
}

TEST(ChatViewModel, OlderPagesOnlyWhileThereAreAny) {
  Fixture f;
  f.source.add(kPeer, textMessage("m", kPeer, "x", kNow));
  f.open(kPeer);
  f.chat->listScrolled(0, 700);
  EXPECT_TRUE(f.source.olderLoads.isEmpty());
  f.source.withOlder.insert(kPeer);
  f.chat->listScrolled(0, 900);
  EXPECT_TRUE(f.source.olderLoads.isEmpty());
  f.chat->listScrolled(0, 799);
  EXPECT_EQ(f.source.olderLoads, QStringList{kPeer});
}

TEST(ChatViewModel, DetailsGoToTheHostTheSidePanelOrAPage) {
  Fixture f;
  Conversation c{.id = "group_g1", .name = "Turma", .peer = "group_g1", .isGroup = true, .groupId = "g1"};
  f.source.conversations.insert(c.id, c);
  f.open(c.id);
  ChatViewModel& chat = *f.chat;
  QSignalSpy panel(&chat, &ChatViewModel::sidePanelChanged);

  // Narrow windows push a page; nothing is kept.
  chat.setWindowWidth(839);
  EXPECT_EQ(chat.openTitleTarget(), "page");
  EXPECT_FALSE(chat.sidePanelShown());

  // Wide: the title toggles the group in the panel; a member takes its place; the same target
  // again closes it.
  chat.setWindowWidth(900);
  EXPECT_EQ(chat.openTitleTarget(), "panel");
  EXPECT_TRUE(chat.sidePanelShown());
  EXPECT_EQ(chat.sidePanelType(), "group");
  EXPECT_EQ(chat.sidePanelId(), "g1");
  EXPECT_EQ(chat.openMemberDetails("ana", "Ana"), "panel");
  EXPECT_EQ(chat.sidePanelType(), "contact");
  EXPECT_EQ(chat.sidePanelName(), "Ana");
  // The window narrows: the target stays, hidden, and shows again once it is wide.
  chat.setWindowWidth(700);
  EXPECT_FALSE(chat.sidePanelShown());
  chat.setWindowWidth(1000);
  EXPECT_TRUE(chat.sidePanelShown());
  EXPECT_EQ(chat.openMemberDetails("ana", "Ana"), "panel");
  EXPECT_FALSE(chat.sidePanelShown());
  EXPECT_GE(panel.count(), 5);

  // "system" and the user's own account open nothing.
  EXPECT_EQ(chat.openMemberDetails("system", ""), "");
  EXPECT_EQ(chat.openMemberDetails("me", "Eu"), "");
  EXPECT_FALSE(chat.sidePanelShown());

  // A host that opens details itself gets them all; the panel never opens.
  chat.setHostOpensTargets(true);
  EXPECT_EQ(chat.openTitleTarget(), "host");
  EXPECT_FALSE(chat.sidePanelShown());

  // The saved-messages title opens nothing; a one-to-one title opens the peer's contact.
  Fixture saved;
  saved.open(QString::fromUtf16(kSavedMessagesId));
  saved.chat->setWindowWidth(900);
  EXPECT_EQ(saved.chat->titleTooltip(), "");
  EXPECT_EQ(saved.chat->openTitleTarget(), "");
  Fixture direct;
  direct.source.conversations.insert(kPeer, Conversation{.id = kPeer, .name = "Ana", .peer = kPeer});
  direct.open(kPeer);
  direct.chat->setWindowWidth(900);
  EXPECT_EQ(direct.chat->titleTooltip(), "Dados do contato");
  EXPECT_EQ(direct.chat->openTitleTarget(), "panel");
  EXPECT_EQ(direct.chat->sidePanelType(), "contact");
  EXPECT_EQ(direct.chat->sidePanelId(), kPeer);
  EXPECT_EQ(direct.chat->sidePanelName(), "Ana");
}

TEST(ChatTexts, DayLabelsAndUndeliveredNotes) {
  // Berlin leaves summer time on 25 Oct 2026: that day has 25 hours, so "now minus a day" late
  // that evening is still the same day, yet the 24th is yesterday.
  const QByteArray savedTz = qgetenv("TZ");
  qputenv("TZ", "Europe/Berlin");
  tzset();
  const QDateTime lateOnLongDay(QDate(2026, 10, 25), QTime(23, 30));
  const struct {
    QDateTime when;
    QDateTime now;
    const char* label;
  } days[] = {
      {QDateTime(QDate(2026, 10, 25), QTime(0, 5)), lateOnLongDay, "Hoje"},
      {QDateTime(QDate(2026, 10, 24), QTime(20, 0)), lateOnLongDay, "Ontem"},
      {QDateTime(QDate(2026, 10, 23), QTime(20, 0)), lateOnLongDay, "23 de out."},
      {QDateTime(QDate(2026, 3, 5), QTime(9, 0)), lateOnLongDay, "5 de mar."},
      {QDateTime(QDate(2025, 12, 31), QTime(9, 0)), QDateTime(QDate(2026, 1, 1), QTime(9, 0)), "Ontem"},
      {QDateTime(QDate(2025, 12, 30), QTime(9, 0)), QDateTime(QDate(2026, 1, 1), QTime(9, 0)),
       "30 de dez. de 2025"},
  };
  for (const auto& day : days) {
    SCOPED_TRACE(day.label);
    EXPECT_EQ(formatDayLabel(day.when, day.now), QString::fromUtf8(day.label));
  }
  if (savedTz.isNull()) {
    qunsetenv("TZ");
  } else {
    qputenv("TZ", savedTz);
  }
  tzset();

  const struct {
    qint64 ageSeconds;
    std::optional<QString> note;
  } notes[] = {
      {90, std::nullopt},
      {300, QStringLiteral("Não entregue há 5 min · tentando de novo")},
      {26 * 3600, QStringLiteral("Não entregue há 1 d · tentando de novo")},
      {3 * 3600 + 59, QStringLiteral("Não entregue há 3 h · tentando de novo")},
  };
  for (const auto& note : notes) {
    SCOPED_TRACE(note.ageSeconds);
    EXPECT_EQ(undeliveredLabel(kNow.addSecs(-note.ageSeconds), kNow), note.note);
  }
}

}  // namespace
}  // namespace brindamel::testing

namespace brindamel::testing {
namespace {

TEST(ChatSelection, ButtonsCopyAndDelete) {
  Fixture f;
  const QString key = QStringLiteral("group_g1");
  f.source.conversations.insert(key, Conversation{.id = key, .name = "Turma", .peer = key,
                                                  .isGroup = true, .groupId = "g1"});
  Group group;
  group.id = "g1";
  group.memberPubkeys = {"me", "ana"};
  group.adminPubkeys = {"me"};
  f.source.groups.insert(group.id, group);
  f.source.add(key, textMessage("sys", "system", "Ana entrou", kNow.addSecs(-3000)));
  f.source.add(key, textMessage("old", "me", "antiga", kNow.addSecs(-16 * 60), true));
  f.source.add(key, textMessage("new", "me", " nova ", kNow.addSecs(-60), true));
  f.source.add(key, textMessage("hers", "ana", "dela", kNow.addSecs(-50)));
  f.source.add(key, textMessage("gone", "ana", "", kNow.addSecs(-40), false,
                                MessageStatus::delivered, {.isDeleted = true}));
  f.source.add(key, textMessage("once", "ana", "segredo", kNow.addSecs(-30), false,
                                MessageStatus::delivered, {.isViewOnce = true}));
  f.open(key);
  ChatSelection& selection = *f.chat->selection();

  const struct Row {
    const char* name;
    QStringList ids;
    bool reply, edit, copy, forward, forEveryone;
    const char* title;
    const char* text;
  } rows[] = {
      {"own, 16 minutes old", {"old"}, true, false, true, true, true, "Apagar mensagem?",
       "Escolha se deseja apagar para todos na conversa ou apenas para você."},
      {"own, a minute old", {"new"}, true, true, true, true, true, "Apagar mensagem?",
       "Escolha se deseja apagar para todos na conversa ou apenas para você."},
      {"someone else's, as admin", {"hers"}, true, false, true, true, true, "Apagar mensagem?",
       "Como administrador, você pode apagar para todos os membros do grupo ou só neste aparelho."},
      {"view-once alone", {"once"}, true, false, false, false, true, "Apagar mensagem?",
       "Como administrador, você pode apagar para todos os membros do grupo ou só neste aparelho."},
      {"with a deleted one", {"new", "gone"}, false, false, true, false, false, "Apagar 2 mensagens?",
       "Isso apagará as mensagens dos seus aparelhos."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    selection.clear();
    for (const QString& id : row.ids) selection.toggle(id);
    EXPECT_EQ(selection.count(), row.ids.size());
    EXPECT_EQ(selection.canReply(), row.reply);
    EXPECT_EQ(selection.canEdit(), row.edit);
    EXPECT_EQ(selection.canCopy(), row.copy);
    EXPECT_EQ(selection.canForward(), row.forward);
    EXPECT_EQ(selection.canDeleteForEveryone(), row.forEveryone);
    EXPECT_EQ(selection.deleteTitle(), QString::fromUtf8(row.title));
    EXPECT_EQ(selection.deleteText(), QString::fromUtf8(row.text));
  }

  // A system message is never selected; back clears a selection before it leaves.
  selection.clear();
  selection.toggle("sys");
  EXPECT_EQ(selection.count(), 0);
  selection.toggle("old");
  EXPECT_FALSE(f.chat->back());
  EXPECT_EQ(selection.count(), 0);
  EXPECT_TRUE(f.chat->back());

  // Copying three, one of them deleted: two lines, oldest first, trimmed.
  for (const char* id : {"gone", "new", "old"}) selection.toggle(id);
  const ChatSelection::Copied copied = selection.takeCopy();
  EXPECT_EQ(copied.text, "antiga\nnova");
  EXPECT_EQ(copied.notice, "2 mensagens copiadas");
  EXPECT_EQ(selection.count(), 0);

  selection.toggle("hers");
  selection.deleteSelected(/*forEveryone=*/true);
  ASSERT_EQ(f.source.deletions.size(), 1u);
  EXPECT_EQ(f.source.deletions.front().ids, QStringList{"hers"});
  EXPECT_TRUE(f.source.deletions.front().forEveryone);
  EXPECT_EQ(selection.count(), 0);
}

// Removed from a group he administered: his own fresh message is his to delete here only, and
// neither the selection nor a swipe starts a reply or an edit.
TEST(ChatSelection, ARemovedMemberNeitherDeletesForEveryoneNorRepliesNorEdits) {
  Fixture f;
  const QString key = QStringLiteral("group_g1");
  f.source.conversations.insert(key, Conversation{.id = key, .name = "Turma", .peer = key,
                                                  .isGroup = true, .groupId = "g1"});
  Group group;
  group.id = "g1";
  group.memberPubkeys = {"ana"};
  group.adminPubkeys = {"me", "ana"};
  group.isKicked = true;
  f.source.groups.insert(group.id, group);
  f.source.add(key, textMessage("mine", "me", "minha", kNow.addSecs(-60), true));
  f.source.add(key, textMessage("hers", "ana", "dela", kNow.addSecs(-50)));
  f.open(key);
  ChatSelection& selection = *f.chat->selection();
  for (const char* id : {"mine", "hers"}) {
    SCOPED_TRACE(id);
    selection.clear();
    selection.toggle(id);
    EXPECT_FALSE(selection.canReply());
    EXPECT_FALSE(selection.canEdit());
    EXPECT_FALSE(selection.canDeleteForEveryone());
    EXPECT_EQ(selection.deleteText(), "Isso apagará a mensagem dos seus aparelhos.");
    selection.deleteSelected(/*forEveryone=*/true);
    EXPECT_TRUE(f.source.deletions.empty());
    f.chat->startReply(id);
    f.chat->startEdit(id);
    EXPECT_TRUE(f.chat->replyingToId().isEmpty());
    EXPECT_TRUE(f.chat->editingMessageId().isEmpty());
  }
}

TEST(ChatSelection, SavedMessagesAndPlainMembersDeleteForMeOnly) {
  for (const bool saved : {true, false}) {
    SCOPED_TRACE(saved ? "saved messages" : "member, not admin");
    Fixture f;
    const QString key = saved ? QString::fromUtf16(kSavedMessagesId) : QStringLiteral("group_g1");
    if (!saved) {
      f.source.conversations.insert(key, Conversation{.id = key, .name = "Turma", .peer = key,
                                                      .isGroup = true, .groupId = "g1"});
      Group group;
      group.id = "g1";
      group.memberPubkeys = {"me", "ana"};
      group.adminPubkeys = {"ana"};
      f.source.groups.insert(group.id, group);
    }
    f.source.add(key, textMessage("m", saved ? "me" : "ana", "x", kNow, saved));
    f.open(key);
    f.chat->selection()->toggle("m");
    EXPECT_FALSE(f.chat->selection()->canDeleteForEveryone());
    EXPECT_EQ(f.chat->selection()->deleteText(), "Isso apagará a mensagem dos seus aparelhos.");
    f.chat->selection()->deleteSelected(/*forEveryone=*/true);
    EXPECT_TRUE(f.source.deletions.empty());
  }
}

}  // namespace
}  // namespace brindamel::testing

#include "screens/Chat/chat_input_state.h"

namespace brindamel::testing {
namespace {

TEST(ChatInputState, EmojiInsertAndBackspace) {
  const QString smile = QString::fromUtf8("😀");
  const struct {
    const char* name;
    QString text;
    int start, end;
    QString expected;
    int cursor;
  } inserts[] = {
      {"mid-text", "oiai", 2, 2, QString::fromUtf8("oi😀ai"), 4},
      {"over a range", "oi tudo", 3, 7, QString::fromUtf8("oi 😀"), 5},
      {"no selection: at the end", "oi", -1, -1, QString::fromUtf8("oi😀"), 4},
  };
  for (const auto& c : inserts) {
    SCOPED_TRACE(c.name);
    const QVariantMap result = ChatInputState::insertEmoji(c.text, c.start, c.end, smile);
    EXPECT_EQ(result.value("text").toString(), c.expected);
    EXPECT_EQ(result.value("cursor").toInt(), c.cursor);
  }

  const struct {
    const char* name;
    QString text;
    QString expected;
  } backspaces[] = {
      {"family", QString::fromUtf8("a👨‍👩‍👧‍👦"), "a"},
      {"skin tone", QString::fromUtf8("a👍🏽"), "a"},
      {"flag", QString::fromUtf8("a🇧🇷"), "a"},
      {"selector", QString::fromUtf8("a❤️"), "a"},
      {"letter", "ab", "a"},
      {"empty", "", ""},
  };
  for (const auto& c : backspaces) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChatInputState::backspaceEmoji(c.text), c.expected);
  }

  // The catalogue: 64 faces, 48 of each other kind; a category out of range is clamped.
  EXPECT_EQ(ChatInputState::categoryEmoji(0).size(), 64);
  for (int category : {1, 2, 3}) EXPECT_EQ(ChatInputState::categoryEmoji(category).size(), 48);
  EXPECT_EQ(ChatInputState::categoryEmoji(9), ChatInputState::categoryEmoji(3));
  EXPECT_EQ(ChatInputState::categoryEmoji(0).at(38), QString::fromUtf8("☹️"));
}

TEST(ChatInputState, LiveBarsFitTheStrip) {
  QVariantList levels;
  for (int i = 0; i < 160; ++i) levels << i / 160.0;
  EXPECT_EQ(ChatInputState::liveBars(levels, 3).size(), 1);
  EXPECT_DOUBLE_EQ(ChatInputState::liveBars(levels, 3).front().toDouble(), 159 / 160.0);
  EXPECT_EQ(ChatInputState::liveBars(levels, 52).size(), 10);
  EXPECT_EQ(ChatInputState::liveBars(levels, 5000).size(), 160);
  EXPECT_EQ(ChatInputState::liveBars(levels.mid(0, 7), 5000).size(), 7);
}

}  // namespace
}  // namespace brindamel::testing
