// The incoming road: the gates of one envelope, and when relay envelopes are acknowledged.
#include "service_fixture.h"

#include "network/mailbox_client.h"

#include <QCoro/QCoroTimer>
#include "protocol/ratchet_manager.h"
#include "protocol/ratchet_store.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"

namespace brindamel::testing {
namespace {

constexpr qint64 kWindow = 691200000;

struct Gate {
  const char* name;
  QString source = QStringLiteral("mailbox");
  Json packet = Json{{"type", "chat"}, {"payload", "{}"}};
  std::function<void(BrindamelService&, OtherAccount&)> prepare = {};
  // Clock of the service relative to the envelope's own time, when set.
  std::optional<qint64> clockFromTs = std::nullopt;
  bool expected = true;
};

TEST_F(ServiceTest, EachGateOfAnIncomingEnvelope) {
  startService();
  BrindamelServiceProtocol& road = service->protocol();
  auto revokeIn = [](OtherAccount& other, bool dropDevice) {
    // A newer stored list of the sender: it either revokes the sending device or lacks it.
    DeviceList newer = other.list;
    newer = dropDevice ? DeviceList{newer.a, newer.v + 5, {}, {}, newer.t} : newer.withoutDevice(other.device.deviceId);
    newer.v = other.list.v + 5;
    return SignedDeviceList::sign(BrindamelFFI::instance(), other.identity.secretSeedHex, newer);
  };
  const QString direct = QStringLiteral("10.0.0.7");
  auto block = [](BrindamelService& s, OtherAccount& o) { s.blocked.insert(o.account()); };
  const std::vector<Gate> gates = {
      {.name = "a deleted account",
       .prepare = [](BrindamelService& s, OtherAccount& o) { s.deletedAccounts.insert(o.account(), 1); },
       .expected = false},
      {.name = "a blocked account's chat", .prepare = block, .expected = false},
      {.name = "a blocked account's group traffic", .packet = Json{{"type", "group_message"}}, .prepare = block},
      {.name = "a stranger's chat on the direct path", .source = direct, .expected = false},
      {.name = "a stranger's pairing on the direct path", .source = direct, .packet = Json{{"type", "pair_request"}}},
      {.name = "a stranger's chat through a relay"},
      {.name = "exactly eight days old", .clockFromTs = kWindow},
      {.name = "eight days and one millisecond old", .clockFromTs = kWindow + 1, .expected = false},
      {.name = "one day and one millisecond ahead", .clockFromTs = -86400001, .expected = false},
      {.name = "a device my stored list revokes",
       .prepare = [&](BrindamelService& s, OtherAccount& o) { s.deviceListCache.insert(o.account(), revokeIn(o, false)); },
       .expected = false},
      {.name = "a newer stored list without the device",
       .prepare = [&](BrindamelService& s, OtherAccount& o) { s.deviceListCache.insert(o.account(), revokeIn(o, true)); },
       .expected = false},
      {.name = "a ratchet packet with no session manager",
       .packet = Json{{"type", "r1"}, {"sid", "abc"}},
       .prepare = [](BrindamelService& s, OtherAccount&) { s.ratchetManager.reset(); }},
  };
  for (const Gate& gate : gates) {
    SCOPED_TRACE(gate.name);
    OtherAccount other;
    service->blocked.clear();
    service->deletedAccounts.clear();
    clockOffsetMs = 0;
    if (gate.prepare) gate.prepare(*service, other);
    const QString envelope = other.seal(gate.packet, service->deviceKeys->x25519PublicHex);
    ASSERT_FALSE(envelope.isEmpty());
    if (gate.clockFromTs) {
      const qint64 ts = SecureEnvelope::open(service->bridge, *service->deviceKeys, envelope)->ts;
      clockOffsetMs = 0;
      fixedNowMs = ts + *gate.clockFromTs;
    }
    EXPECT_EQ(road._onSecurePacket(gate.source, envelope), gate.expected);
    fixedNowMs.reset();
  }
}

TEST_F(ServiceTest, ASecondCopyIsAReplayThatReachesNoHandler) {
  startService();
  OtherAccount other;
  std::vector<EnvelopeOutcome> outcomes;
  QObject::connect(service.get(), &BrindamelService::envelopeSettled,
                   [&](const EnvelopeOutcome& o) { outcomes.push_back(o); });
  const QString envelope = other.seal(Json{{"type", "chat"}}, service->deviceKeys->x25519PublicHex);
  EXPECT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), envelope));
  EXPECT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), envelope));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].replay);
  EXPECT_TRUE(outcomes[1].replay);
  EXPECT_EQ(outcomes[1].from, other.account());
  // The stranger's list was learned from the envelope.
  EXPECT_TRUE(service->deviceListCache.contains(other.account()));
}

class AckTest : public ServiceTest {
 protected:
  QList<RelayEnvelope> waiting() {
    MailboxClient client(relay->url());
    const QString seed = service->deviceKeys->seedHex;
    return await(client.fetchPending(service->relay().myMailboxId(), service->deviceKeys->deviceId,
                                     [seed](const QString& text) { return BrindamelFFI::instance().signMessage(seed, text); }));
  }
  void deposit(const QString& payload) {
    MailboxClient client(relay->url());
    ASSERT_EQ(await(client.depositDetailed(service->relay().myMailboxId(), payload, std::nullopt, 600)),
              DepositStatus::ok);
  }
  int settled = 0;
};

TEST_F(AckTest, UndecryptableAndGoodEnvelopesAreAcknowledgedButNoneAfterAFailedSave) {
  startService();
  QObject::connect(service.get(), &BrindamelService::envelopeSettled, [&](const EnvelopeOutcome&) { ++settled; });
  ASSERT_TRUE(waitUntil([&] { return service->relayConnected; }));
  OtherAccount other;
  const QString x = service->deviceKeys->x25519PublicHex;

  deposit(QStringLiteral("c1.nao-decifra"));
  deposit(other.relayPayload(other.seal(Json{{"type", "chat"}}, x), x));
  ASSERT_TRUE(waitUntil([&] { return settled == 1; }));
  EXPECT_TRUE(waitUntil([&] { return waiting().isEmpty(); })) << "both are acknowledged";

  service->persistence().setMessageSaveFailureForTesting(true);
  deposit(other.relayPayload(other.seal(Json{{"type", "chat"}}, x), x));
  ASSERT_TRUE(waitUntil([&] { return settled == 2 && service->protocol().pendingNoncesForTesting() == 0; }));
  QThread::msleep(500);
  EXPECT_EQ(waiting().size(), 1) << "a packet whose save failed stays at the relay";

  // Its next delivery is handled anew, not taken for a replay.
  service->persistence().setMessageSaveFailureForTesting(false);
  EXPECT_EQ(await(service->relay().pollPendingMailboxMessages()), 0);  // the socket is up: no poll
  await(service->protocol()._handleRelayEnvelopes(relay->url(), waiting()));
  EXPECT_EQ(settled, 3);
  EXPECT_TRUE(waitUntil([&] { return waiting().isEmpty(); }));
}

TEST_F(AckTest, AFailedHandlingIsRetriedAndAcknowledgedAfterTheThird) {
  startService();
  QObject::connect(service.get(), &BrindamelService::envelopeSettled,
                   [&](const EnvelopeOutcome& o) { settled += o.replay ? 0 : 1; });
  ASSERT_TRUE(waitUntil([&] { return service->relayConnected; }));
  OtherAccount other;
  const QString x = service->deviceKeys->x25519PublicHex;
  service->protocol().setHandlerFailureForTesting(true);
  deposit(other.relayPayload(other.seal(Json{{"type", "chat"}, {"payload", "{}"}}, x), x));
  ASSERT_TRUE(waitUntil([&] { return settled == 1 && service->protocol().pendingNoncesForTesting() == 0; }));
  QThread::msleep(300);
  ASSERT_EQ(waiting().size(), 1) << "a failed handling is not acknowledged";
  // Each delivery is handled anew, not taken for a replay; the third failure lets it go.
  await(service->protocol()._handleRelayEnvelopes(relay->url(), waiting()));
  EXPECT_EQ(settled, 2);
  EXPECT_EQ(waiting().size(), 1);
  await(service->protocol()._handleRelayEnvelopes(relay->url(), waiting()));
  EXPECT_EQ(settled, 3);
  EXPECT_TRUE(waitUntil([&] { return waiting().isEmpty(); }));
}

TEST_F(AckTest, ARatchetPacketOpenedButNotAcknowledgedIsHandledAgainAfterARestart) {
  startService();
  std::vector<EnvelopeOutcome> outcomes;
  auto follow = [&](BrindamelService& s) {
    QObject::connect(&s, &BrindamelService::envelopeSettled,
                     [&](const EnvelopeOutcome& o) { outcomes.push_back(o); });
  };
  follow(*service);
  ASSERT_TRUE(waitUntil([&] { return service->relayConnected; }));
  const QString x = service->deviceKeys->x25519PublicHex;
  OtherAccount other;
  InMemoryRatchetStore senderStore;
  RatchetManager sender(BrindamelFFI::instance(), senderStore, other.device.seedHex, other.device.x25519PublicHex,
                        other.device.x25519SecretHex);
  await(sender.load());
  sender.observeBundle(x, service->deviceKeys->deviceId, *service->ratchetManager->myBundle());
  const std::optional<Json> wrapped = await(sender.wrap(x, Json{{"type", "chat"}, {"payload", "{}"}}));
  ASSERT_TRUE(wrapped.has_value());
  const QString envelope = SecureEnvelope::seal(BrindamelFFI::instance(), other.account(), other.device,
                                                *other.signedList, *wrapped, x, sender.myBundle())
                               .value_or(QString());

  // The save fails, so the relay keeps the envelope while the session has moved past it.
  service->persistence().setMessageSaveFailureForTesting(true);
  deposit(other.relayPayload(envelope, x));
  ASSERT_TRUE(waitUntil([&] { return outcomes.size() == 1 && service->protocol().pendingNoncesForTesting() == 0; }));
  EXPECT_EQ(outcomes[0].type, QStringLiteral("chat"));
  await(service->shutdown());
  service->dispose();
  service.reset();

  outcomes.clear();
  // The redelivery may settle while the load is still running: listen from the start.
  startService(/*withIdentity=*/false, follow);
  ASSERT_TRUE(waitUntil([&] { return !outcomes.empty(); }));
  EXPECT_TRUE(outcomes[0].result);
  EXPECT_FALSE(outcomes[0].replay);
  EXPECT_EQ(outcomes[0].type, QStringLiteral("chat")) << "the packet was lost with its session step";
  EXPECT_TRUE(waitUntil([&] { return waiting().isEmpty(); }));
}

TEST_F(AckTest, NothingIsTakenOnceTheShutdownBeganAndTheShutdownEndsInTime) {
  startService();
  ASSERT_TRUE(waitUntil([&] { return service->relayConnected; }));
  OtherAccount other;
  Contact contact = Contact::withKey(other.account());
  contact.deviceListJson = other.signedList->encode();
  service->contactsByKey.insert(other.account(), contact);
  const QString x = service->deviceKeys->x25519PublicHex;
  const Json chat = Json{{"type", "chat"}, {"payload", "{}"}};

  // A task that ends only when the test lets it: a shutdown that waited for every task would
  // never end.
  bool release = false;
  service->runInBackground([](const bool& go) -> QCoro::Task<void> {
    while (!go) co_await QCoro::sleepFor(std::chrono::milliseconds(20));
  }(release), QString());
  bool finished = false;
  QCoro::connect(service->shutdown(), service.get(), [&] { finished = true; });

  // A contact's chat on the direct path is refused, so its sender falls back to its relays.
  EXPECT_FALSE(service->protocol()._onSecurePacket(QStringLiteral("10.0.0.7"), other.seal(chat, x)));
  // One through a relay stays there.
  deposit(other.relayPayload(other.seal(chat, x), x));
  await(service->protocol()._handleRelayEnvelopes(relay->url(), waiting()));

  ASSERT_TRUE(waitUntil([&] { return finished; }, std::chrono::seconds(60)));
  EXPECT_TRUE(service->hasBackgroundTasks());
  EXPECT_EQ(waiting().size(), 1);
  release = true;
  EXPECT_TRUE(waitUntil([&] { return !service->hasBackgroundTasks(); }));
}

}  // namespace
}  // namespace brindamel::testing
