// What a contact or a stranger can make this device store: files on repeated messages, quotes of
// messages I do not hold, receipts held back by a message request; and when expiring messages
// leave and older pages arrive.
#include "service_fixture.h"

#include "platform/notification_facility.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/notification_service.h"

#include <map>
#include <set>

namespace brindamel::testing {
namespace {

// Shows nothing: the desktop's own gateway would bring the real key store in with it.
class SilentFacility final : public NotificationFacility {
 public:
  QCoro::Task<bool> initialize(NotificationFacilitySettings, TapHandler) override { co_return true; }
  QCoro::Task<void> show(DesktopNotification) override { co_return; }
  QCoro::Task<void> cancel(std::uint32_t) override { co_return; }
};

class ReceiveTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The process-wide vault installs itself when first used; made now, it cannot take over from
    // this test's vault half-way through the first test.
    (void)KeyVaultService::instance();
    ServiceTest::SetUp();
    static const bool installed = NotificationService::instance().installFacility(std::make_unique<SilentFacility>());
    ASSERT_TRUE(installed);
    fixedNowMs = nowMillis();
    startService();
    ASSERT_TRUE(service->isReady);
    addKnownContact(other, QStringLiteral("Bia"));
    service->appForeground = false;
    NotificationService::instance().setLifecycleState(AppLifecycleState::hidden);
  }

  BrindamelServiceMessaging& m() { return service->messaging(); }
  QString peer() const { return other.account(); }

  void receive(Json payload, bool mirrored = false) {
    if (!payload.contains("timestamp")) payload["timestamp"] = now();
    await(m()._handleIncomingMessage(peer(), toJsonText(payload), mirrored));
  }
  const Message* find(const QString& id, const QString& key) const {
    const auto conversation = service->conversationsByKey.constFind(key);
    if (conversation == service->conversationsByKey.cend()) return nullptr;
    for (const Message& message : conversation->messages) {
      if (message.id == id) return &message;
    }
    return nullptr;
  }
  const Message* find(const QString& id) const { return find(id, peer()); }

  OtherAccount other;
};

TEST_F(ReceiveTest, ARepeatedMessageGivesAFileOnlyToTheSendersOwnMessageThatNeverHadOne) {
  const std::string fake = QByteArray("forjado").toBase64().toStdString();
  // My own message, its id sent back by the contact with a file.
  const QString mine = m().sendMessage(peer(), QStringLiteral("minha"), {}, {}, {}, {}, {});
  ASSERT_FALSE(mine.isEmpty());
  receive(Json{{"message_id", toUtf8(mine)}, {"text", "x"}, {"attachment_type", "image"}, {"media_b64", fake}});
  EXPECT_FALSE(find(mine)->mediaBytes);
  EXPECT_FALSE(find(mine)->hasMedia);

  // The contact's own photo, stored and no longer in memory (as after a restart).
  receive(Json{{"message_id", "foto"}, {"text", ""}, {"attachment_type", "image"},
               {"media_b64", QByteArray("original").toBase64().toStdString()}});
  ASSERT_TRUE(await(service->persistence()._saveMessages()));
  for (Message& message : service->conversationsByKey[peer()].messages) {
    if (message.id == QLatin1String("foto")) message.mediaBytes.reset();
  }
  receive(Json{{"message_id", "foto"}, {"text", ""}, {"attachment_type", "image"}, {"media_b64", fake}});
  EXPECT_FALSE(find(QStringLiteral("foto"))->mediaBytes) << "not replaced in memory";
  ASSERT_TRUE(await(service->persistence()._saveMessages()));
  EXPECT_EQ(await(service->_repo().loadMedia(peer(), QStringLiteral("foto"))), QByteArray("original"));

  // What repeated messages are for: a copy that came without its file takes it from the next.
  receive(Json{{"message_id", "espelho"}, {"text", ""}, {"attachment_type", "image"}, {"has_media", true}},
          /*mirrored=*/true);
  ASSERT_TRUE(find(QStringLiteral("espelho")));
  EXPECT_FALSE(find(QStringLiteral("espelho"))->mediaBytes);
  receive(Json{{"message_id", "espelho"}, {"text", ""}, {"attachment_type", "image"},
               {"media_b64", QByteArray("foto").toBase64().toStdString()}});
  EXPECT_EQ(find(QStringLiteral("espelho"))->mediaBytes, QByteArray("foto"));
}

TEST_F(ReceiveTest, AQuoteOfAMessageIDoNotHoldNeverSpeaksForMe) {
  service->username = QStringLiteral("Ana Lima");
  const QString mine = m().sendMessage(peer(), QStringLiteral("de verdade"), {}, {}, {}, {}, {});
  struct Case {
    const char* id;
    std::string replyTo;
    std::string sender;
    std::optional<QString> shownSender;  // none: no quote at all
  };
  const std::vector<Case> cases = {
      {"r1", "desconhecida", "Você", std::nullopt},
      {"r2", "desconhecida", "  você ", std::nullopt},
      {"r3", "desconhecida", "ana lima", std::nullopt},
      {"r4", "desconhecida", "Bia", QStringLiteral("Bia")},
      {"r5", toUtf8(mine), "Bia", QStringLiteral("Você")},  // a message I hold speaks for itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    receive(Json{{"message_id", c.id}, {"text", "resposta"}, {"reply_to_id", c.replyTo},
                 {"reply_to_sender", c.sender}, {"reply_to_text", "algo que eu disse"}});
    const Message* stored = find(QString::fromLatin1(c.id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->replyToSender, c.shownSender);
    EXPECT_EQ(stored->replyToId.has_value(), c.shownSender.has_value());
    if (!c.shownSender) {
      EXPECT_FALSE(stored->replyToText);
    }
  }
  EXPECT_EQ(find(QStringLiteral("r5"))->replyToText, QStringLiteral("de verdade"));
}

TEST_F(ReceiveTest, AnAcceptedRequestSendsTheReceiptsItHeldBack) {
  OtherAccount stranger;
  const QString x = service->deviceKeys->x25519PublicHex;
  auto write = [&](const char* id) {
    const Json payload = Json{{"timestamp", now()}, {"message_id", id}, {"text", "olá"},
                              {"inv", toUtf8(*service->inviteToken)}};
    ASSERT_TRUE(service->protocol()._onSecurePacket(
        QStringLiteral("mailbox"), stranger.seal(Json{{"type", "chat"}, {"payload", toUtf8(toJsonText(payload))}}, x)));
    ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  };
  auto acks = [&] {
    std::map<std::string, std::set<std::string>> byStatus;
    for (const OpenedPacket& packet : inbox(stranger.device)) {
      if (packet.p.value("type", std::string()) != "ack") continue;
      std::set<std::string>& ids = byStatus[packet.p.value("status", std::string("delivered"))];
      if (packet.p.contains("message_ids")) {
        for (const Json& id : packet.p["message_ids"]) ids.insert(id.get<std::string>());
      } else {
        ids.insert(packet.p.value("message_id", std::string()));
      }
    }
    return byStatus;
  };
  write("s1");
  ASSERT_TRUE(service->requests().isMessageRequest(stranger.account()));
  m().markMessagesAsRead(stranger.account());  // seen in the request's conversation
  write("s2");
  EXPECT_TRUE(acks().empty()) << "a request answers nothing";

  service->requests().acceptMessageRequest(stranger.account());
  const auto sent = acks();
  EXPECT_EQ(sent.count("delivered") ? sent.at("delivered") : std::set<std::string>{}, std::set<std::string>{"s2"});
  EXPECT_EQ(sent.count("read") ? sent.at("read") : std::set<std::string>{}, std::set<std::string>{"s1"});
  // Read later, as any contact's message.
  m().markMessagesAsRead(stranger.account());
  const auto later = acks();
  ASSERT_TRUE(later.count("read"));
  EXPECT_EQ(later.at("read"), std::set<std::string>{"s2"});
}

TEST_F(ReceiveTest, AnExpiringMessageLeavesAtItsOwnTime) {
  m()._startExpirySweep();
  EXPECT_EQ(service->expiryTimer.interval(), BrindamelServiceMessaging::kExpirySweepMs) << "nothing expires";
  // Thirty seconds to live, sent 25 s ago: it is gone once 31 whole seconds have passed.
  receive(Json{{"message_id", "breve"}, {"text", "some"}, {"expires_in_seconds", 30}, {"timestamp", now() - 25000}});
  ASSERT_TRUE(find(QStringLiteral("breve")));
  EXPECT_LE(service->expiryTimer.interval(), 6000);
  EXPECT_GT(service->expiryTimer.interval(), 5000);
  *fixedNowMs += 5999;
  emit service->expiryTimer.timeout({});
  EXPECT_TRUE(find(QStringLiteral("breve"))) << "not yet";
  EXPECT_LE(service->expiryTimer.interval(), 1);
  *fixedNowMs += 1;
  emit service->expiryTimer.timeout({});
  EXPECT_FALSE(find(QStringLiteral("breve")));
  EXPECT_EQ(service->expiryTimer.interval(), BrindamelServiceMessaging::kExpirySweepMs);
  // A lifetime no sum can hold is left to the regular sweep.
  receive(Json{{"message_id", "eterna"}, {"text", "x"}, {"expires_in_seconds", std::numeric_limits<qint64>::max()}});
  EXPECT_TRUE(find(QStringLiteral("eterna")));
  EXPECT_EQ(service->expiryTimer.interval(), BrindamelServiceMessaging::kExpirySweepMs);
}

TEST_F(ReceiveTest, OlderPagesReachEveryMessageOfACrowdedSecond) {
  // 250 messages within one second, the oldest 150 only on disk.
  const qint64 second = (now() / 1000 - 100) * 1000;
  auto& messages = service->conversationsByKey[peer()].messages;
  for (int i = 0; i < 250; ++i) {
    messages.emplace_back(QStringLiteral("m%1").arg(i, 3, 10, QLatin1Char('0')), peer(), service->accountKey(),
                          QStringLiteral("oi"), fromMillis(second + i), false, MessageStatus::read);
  }
  ASSERT_TRUE(await(service->persistence()._saveMessages()));
  messages.erase(messages.begin(), messages.begin() + 150);
  service->hasOlderByKey[peer()] = true;
  int total = 0;
  for (int page = 0; page < 5 && m().hasOlderMessages(peer()); ++page) total += await(m().loadOlderMessages(peer()));
  EXPECT_EQ(total, 150);
  EXPECT_EQ(messages.size(), 250u);
  EXPECT_FALSE(m().hasOlderMessages(peer()));
  EXPECT_EQ(messages.front().id, QStringLiteral("m000"));
}

}  // namespace
}  // namespace brindamel::testing
