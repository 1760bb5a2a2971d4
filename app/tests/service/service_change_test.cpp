// The change notice names what each mutation path touched: every path of the table runs on a
// loaded account, the notices it raised are gathered, and the account's conversations before and
// after are compared in full. A conversation or message that differs but was not named fails;
// so does a name the path should have given and did not.
#include "service_fixture.h"

#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_deletion.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_sync.h"

namespace brindamel::testing {
namespace {

// One message as a text of every field a screen shows.
QString shotOf(const Message& m) {
  auto opt = [](const std::optional<QString>& text) { return text ? *text : QStringLiteral("<->"); };
  return QStringList{m.senderId,
                     m.content,
                     QString::number(toMillis(m.timestamp)),
                     opt(m.senderDisplayName),
                     opt(m.senderAvatar),
                     QString::number(int(m.isMine)),
                     QString::number(int(m.status)),
                     QString::number(m.expiresInSeconds.value_or(-1)),
                     opt(m.attachmentType),
                     opt(m.attachmentName),
                     QString::number(int(m.mediaBytes.has_value())),
                     QString::number(int(m.hasMedia)),
                     QString::number(int(m.isViewOnce)),
                     QString::number(int(m.isOpened)),
                     QString::number(int(m.isEdited)),
                     QString::number(int(m.isDeleted)),
                     opt(m.replyToId),
                     opt(m.replyToText)}
      .join(QLatin1Char('|'));
}

struct ConversationShot {
  QString row;                     // name, picture, pin and kind
  QMap<QString, QString> messages;  // by id
};

QMap<QString, ConversationShot> snapshot(const BrindamelService& service) {
  QMap<QString, ConversationShot> shots;
  for (auto it = service.conversationsByKey.cbegin(); it != service.conversationsByKey.cend(); ++it) {
    ConversationShot& shot = shots[it.key()];
    shot.row = QStringList{it->name, it->avatarBase64.value_or(QString()), QString::number(int(it->isPinned)),
                           QString::number(int(it->isGroup))}
                   .join(QLatin1Char('|'));
    for (const Message& message : it->messages) shot.messages.insert(message.id, shotOf(message));
  }
  return shots;
}

// What the conversation's part of a notice should name.
struct Named {
  QString key;
  QSet<QString> inserted;
  QSet<QString> changed;
  QSet<QString> removed;
};

class ServiceChangeTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fixedNowMs = nowMillis();
    startService();
    ASSERT_TRUE(service->isReady);
    addKnownContact(ana, QStringLiteral("Ana"));
    service->appForeground = false;
  }

  QString me() const { return service->accountKey(); }
  QString peer() const { return ana.account(); }
  BrindamelServiceMessaging& m() { return service->messaging(); }

  // A message from Ana, received on the incoming road.
  void receive(const QString& id, const QString& text, std::optional<qint64> expiresIn = std::nullopt) {
    Json payload = Json{{"timestamp", now()}, {"message_id", toUtf8(id)}, {"text", toUtf8(text)}};
    if (expiresIn) payload["expires_in_seconds"] = *expiresIn;
    await(m()._handleIncomingMessage(peer(), toJsonText(payload)));
  }
  // Background sends and saves ended, so that their notices belong to the step that caused them.
  void settle() { ASSERT_TRUE(waitUntil([&] { return !service->hasBackgroundTasks(); })); }

  OtherAccount ana;
};

TEST_F(ServiceChangeTest, EveryMutationPathNamesWhatItTouched) {
  const QString group = QStringLiteral("group_");
  QString sentId;
  QString groupKey;
  QByteArray backupFile;
  struct Case {
    const char* name;
    std::function<void()> setUp;               // not observed
    std::function<std::vector<Named>()> act;   // observed; what the notices must name
  };
  const std::vector<Case> cases = {
      {"receive", [] {},
       [&] {
         receive(QStringLiteral("r1"), QStringLiteral("oi"));
         return std::vector<Named>{{peer(), {QStringLiteral("r1")}, {}, {}}};
       }},
      {"send", [] {},
       [&] {
         sentId = m().sendMessage(peer(), QStringLiteral("tudo bem?"), {}, {}, {}, {}, {});
         settle();
         return std::vector<Named>{{peer(), {sentId}, {}, {}}};
       }},
      {"status", [] {},
       [&] {
         m()._handleMessageAckReceived(peer(), sentId, QStringLiteral("read"));
         return std::vector<Named>{{peer(), {}, {sentId}, {}}};
       }},
      {"read", [&] { receive(QStringLiteral("r2"), QStringLiteral("de novo")); },
       [&] {
         m().markMessagesAsRead(peer());
         settle();
         return std::vector<Named>{{peer(), {}, {QStringLiteral("r1"), QStringLiteral("r2")}, {}}};
       }},
      {"edit", [] {},
       [&] {
         await(m().editMessage(peer(), sentId, QStringLiteral("tudo certo?")));
         settle();
         return std::vector<Named>{{peer(), {}, {sentId}, {}}};
       }},
      {"edit received", [] {},
       [&] {
         m()._handleChatEditReceived(peer(), peer(), QStringLiteral("r2"), QStringLiteral("outra vez"));
         return std::vector<Named>{{peer(), {}, {QStringLiteral("r2")}, {}}};
       }},
      {"delete for everyone", [] {},
       [&] {
         await(m().deleteMessagesForEveryone(peer(), {sentId}));
         settle();
         return std::vector<Named>{{peer(), {}, {sentId}, {}}};
       }},
      {"delete received", [] {},
       [&] {
         m()._handleChatDeleteReceived(peer(), peer(), {QStringLiteral("r2")});
         return std::vector<Named>{{peer(), {}, {QStringLiteral("r2")}, {}}};
       }},
      {"delete for me", [] {},
       [&] {
         await(m().deleteMessagesForMe(peer(), {QStringLiteral("r1")}));
         settle();
         return std::vector<Named>{{peer(), {}, {}, {QStringLiteral("r1")}}};
       }},
      {"expiry", [&] { receive(QStringLiteral("r3"), QStringLiteral("some"), 30); },
       [&] {
         *fixedNowMs += 31000;
         m()._purgeExpiredMessages();
         settle();
         return std::vector<Named>{{peer(), {}, {}, {QStringLiteral("r3")}}};
       }},
      {"older page",
       [&] {
         for (int i = 0; i < 4; ++i) receive(QStringLiteral("o%1").arg(i), QStringLiteral("velha %1").arg(i));
         settle();
         ASSERT_TRUE(await(service->persistence()._saveMessages()));
         // The first two leave memory, as if the load had kept only the newer ones.
         auto& messages = service->conversationsByKey[peer()].messages;
         std::erase_if(messages, [](const Message& message) { return message.id != QStringLiteral("o2") &&
                                                                     message.id != QStringLiteral("o3"); });
         service->hasOlderByKey[peer()] = true;
       },
       [&] {
         const QString key = peer();
         const int added = await(m().loadOlderMessages(key));
         EXPECT_GT(added, 0);
         QSet<QString> back;
         for (const Message& message : service->conversationsByKey[key].messages) {
           if (message.id != QStringLiteral("o2") && message.id != QStringLiteral("o3")) back.insert(message.id);
         }
         EXPECT_TRUE(back.contains(QStringLiteral("o0")));
         return std::vector<Named>{{key, back, {}, {}}};
       }},
      {"sync: read on another device", [&] { receive(QStringLiteral("r4"), QStringLiteral("lida lá")); },
       [&] {
         service->sync()._applyReadSync(peer(), {QStringLiteral("r4")});
         settle();
         return std::vector<Named>{{peer(), {}, {QStringLiteral("r4")}, {}}};
       }},
      {"sync: deleted on another device", [] {},
       [&] {
         service->sync()._applyLocalMessageDelete(peer(), {QStringLiteral("r4")});
         settle();
         return std::vector<Named>{{peer(), {}, {}, {QStringLiteral("r4")}}};
       }},
      {"sync: history", [] {},
       [&] {
         Json history = Json::object();
         history[toUtf8(peer())] = Json::array({Json{{"id", "h1"},
                                                     {"senderId", toUtf8(peer())},
                                                     {"recipientId", toUtf8(me())},
                                                     {"content", "do outro aparelho"},
                                                     {"timestamp", now() - 5000},
                                                     {"isMine", false},
                                                     {"status", "read"}}});
         EXPECT_EQ(service->sync()._applyHistoryChunkSync(history), 1);
         settle();
         return std::vector<Named>{{peer(), {QStringLiteral("h1")}, {}, {}}};
       }},
      {"pin", [] {},
       [&] {
         service->addressBook().togglePinConversation(peer());
         return std::vector<Named>{{peer(), {}, {}, {}}};
       }},
      {"contact renamed", [] {},
       [&] {
         service->addressBook().editContact(peer(), QStringLiteral("Aninha"));
         settle();
         return std::vector<Named>{{peer(), {}, {}, {}}};
       }},
      {"group created", [] {},
       [&] {
         const std::optional<Group> made =
             await(service->groupsPart().createGroup(QStringLiteral("Time"), {peer()}, std::nullopt));
         settle();
         EXPECT_TRUE(made.has_value());
         groupKey = made ? group + made->id : QString();
         const auto& messages = service->conversationsByKey[groupKey].messages;
         QSet<QString> ids;
         for (const Message& message : messages) ids.insert(message.id);
         return std::vector<Named>{{groupKey, ids, {}, {}}};
       }},
      {"group renamed", [] {},
       [&] {
         const QSet<QString> before = [&] {
           QSet<QString> ids;
           for (const Message& message : service->conversationsByKey[groupKey].messages) ids.insert(message.id);
           return ids;
         }();
         EXPECT_TRUE(await(service->groupsPart().updateGroupInfo(groupKey.mid(group.size()), QStringLiteral("Equipe"),
                                                                 std::nullopt)));
         settle();
         QSet<QString> added;
         for (const Message& message : service->conversationsByKey[groupKey].messages) {
           if (!before.contains(message.id)) added.insert(message.id);
         }
         return std::vector<Named>{{groupKey, added, {}, {}}};
       }},
      {"import",
       [&] {
         receive(QStringLiteral("b1"), QStringLiteral("guardada"));
         settle();
         backupFile = await(service->persistence().exportAccountBackup(true));
         await(m().deleteMessagesForMe(peer(), {QStringLiteral("b1")}));
       },
       [&] {
         QSet<QString> held;
         for (const Message& message : service->conversationsByKey[peer()].messages) held.insert(message.id);
         await(service->persistence().importAccountBackup(backupFile));
         settle();
         QSet<QString> back;
         for (const Message& message : service->conversationsByKey[peer()].messages) {
           if (!held.contains(message.id)) back.insert(message.id);
         }
         EXPECT_TRUE(back.contains(QStringLiteral("b1")));
         return std::vector<Named>{{peer(), back, {}, {}}};
       }},
      {"conversation deleted", [] {},
       [&] {
         QSet<QString> ids;
         for (const Message& message : service->conversationsByKey[peer()].messages) ids.insert(message.id);
         service->addressBook().deleteConversations({peer()});
         settle();
         return std::vector<Named>{{peer(), {}, {}, ids}};
       }},
      {"account deleted", [&] { receive(QStringLiteral("d1"), QStringLiteral("adeus")); },
       [&] {
         QSet<QString> ids;
         for (const Message& message : service->conversationsByKey[peer()].messages) ids.insert(message.id);
         service->deletion()._applyAccountDeleted(peer(), now());
         settle();
         QSet<QString> groupAdded;
         for (const Message& message : service->conversationsByKey[groupKey].messages) {
           if (message.senderId == QStringLiteral("system") && message.content.contains(QStringLiteral("excluiu"))) {
             groupAdded.insert(message.id);
           }
         }
         return std::vector<Named>{{peer(), {}, {}, ids}, {groupKey, groupAdded, {}, {}}};
       }},
  };

  ServiceChange gathered;
  int notices = 0;
  QObject::connect(service.get(), &BrindamelService::changeNamed, service.get(), [&](const ServiceChange& change) {
    gathered.merge(change);
    ++notices;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    settle();
    const QMap<QString, ConversationShot> before = snapshot(*service);
    gathered = ServiceChange{};
    notices = 0;
    const std::vector<Named> expected = c.act();
    const QMap<QString, ConversationShot> after = snapshot(*service);

    ASSERT_GT(notices, 0);
    EXPECT_FALSE(gathered.everything);
    // Exactly the names the path should give.
    for (const Named& named : expected) {
      SCOPED_TRACE(named.key.left(12).toStdString());
      const ConversationTouch touch = gathered.conversations.value(named.key);
      EXPECT_EQ(touch.inserted, named.inserted);
      EXPECT_EQ(touch.changed, named.changed);
      EXPECT_EQ(touch.removed, named.removed);
    }
    // Nothing that differs goes unnamed.
    QSet<QString> keys(before.keyBegin(), before.keyEnd());
    keys.unite(QSet<QString>(after.keyBegin(), after.keyEnd()));
    for (const QString& key : std::as_const(keys)) {
      SCOPED_TRACE(key.left(12).toStdString());
      const ConversationShot was = before.value(key);
      const ConversationShot is = after.value(key);
      const ConversationTouch touch = gathered.conversations.value(key);
      if (before.contains(key) != after.contains(key) || was.row != is.row) {
        EXPECT_TRUE(touch.conversation) << "the conversation itself changed unnamed";
      }
      QSet<QString> ids(was.messages.keyBegin(), was.messages.keyEnd());
      ids.unite(QSet<QString>(is.messages.keyBegin(), is.messages.keyEnd()));
      for (const QString& id : std::as_const(ids)) {
        const bool held = was.messages.contains(id);
        const bool holds = is.messages.contains(id);
        if (held && holds && was.messages.value(id) == is.messages.value(id)) continue;
        const bool named = (!held && touch.inserted.contains(id)) || (held && !holds && touch.removed.contains(id)) ||
                           (held && holds && touch.changed.contains(id)) || touch.allMessages;
        EXPECT_TRUE(named) << "message " << id.toStdString() << " changed unnamed";
      }
    }
  }
}

// A notice is not a delta: the unread counts the home screen reads follow every named change and
// match a count over the messages.
TEST_F(ServiceChangeTest, UnreadCountsFollowTheNotices) {
  auto counted = [&] {
    int unread = 0;
    for (const Message& message : service->conversationsByKey[peer()].messages) {
      if (!message.isMine && message.status != MessageStatus::read) ++unread;
    }
    return unread;
  };
  receive(QStringLiteral("u1"), QStringLiteral("um"));
  receive(QStringLiteral("u2"), QStringLiteral("dois"));
  EXPECT_EQ(service->unreadCount(peer()), 2);
  await(m().deleteMessagesForMe(peer(), {QStringLiteral("u1")}));
  EXPECT_EQ(service->unreadCount(peer()), 1);
  m().markMessagesAsRead(peer());
  EXPECT_EQ(service->unreadCount(peer()), 0);
  receive(QStringLiteral("u3"), QStringLiteral("três"));
  EXPECT_EQ(service->unreadCount(peer()), counted());
  // A change made outside the named paths is announced as everything, and the counts are rebuilt.
  service->conversationsByKey[peer()].messages.clear();
  service->_notify();
  EXPECT_EQ(service->unreadCount(peer()), 0);
  settle();
}

}  // namespace
}  // namespace brindamel::testing
