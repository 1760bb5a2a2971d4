// The incoming road: the gates of one envelope, and when relay envelopes are acknowledged. The
// outgoing road: the order of envelopes to one device, and messages a stop left half sent.
#include "service_fixture.h"

#include <QCoro/QCoroTimer>

#include <algorithm>

#include "network/mailbox_client.h"
#include "protocol/group_creation.h"
#include "protocol/ratchet_manager.h"
#include "protocol/ratchet_store.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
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
  void SetUp() override {
    // The process-wide vault installs itself when first used; made now, it cannot take over from
    // this test's vault half-way through a test, where every save would then fail.
    (void)KeyVaultService::instance();
    ServiceTest::SetUp();
  }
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
  // Proves that the envelope `failed` was left unacknowledged: a later one from `other` is handled
  // and acknowledged (the `settledAfter`th settled), and acknowledgements reach the relay in order
  // over the device's socket, so one of `failed` would have come before it.
  void expectOnlyLeftWaiting(OtherAccount& other, const QString& x, const QString& failed, int settledAfter) {
    const QString later = other.relayPayload(other.seal(Json{{"type", "chat"}, {"payload", "{}"}}, x), x);
    deposit(later);
    ASSERT_TRUE(waitUntil([&] { return settled == settledAfter; }));
    QList<RelayEnvelope> left;
    ASSERT_TRUE(waitUntil([&] {
      left = waiting();
      return std::none_of(left.begin(), left.end(), [&](const RelayEnvelope& e) { return e.payload == later; });
    }));
    ASSERT_EQ(left.size(), 1) << "an envelope that was not handled and saved is not acknowledged";
    EXPECT_EQ(left[0].payload, failed);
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
  const QString failed = other.relayPayload(other.seal(Json{{"type", "chat"}}, x), x);
  deposit(failed);
  ASSERT_TRUE(waitUntil([&] { return settled == 2 && service->protocol().pendingNoncesForTesting() == 0; }));
  service->persistence().setMessageSaveFailureForTesting(false);
  expectOnlyLeftWaiting(other, x, failed, 3);
  if (HasFatalFailure()) return;

  // Its next delivery is handled anew, not taken for a replay.
  EXPECT_EQ(await(service->relay().pollPendingMailboxMessages()), 0);  // the socket is up: no poll
  await(service->protocol()._handleRelayEnvelopes(relay->url(), waiting()));
  EXPECT_EQ(settled, 4);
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
  const QString failed = other.relayPayload(other.seal(Json{{"type", "chat"}, {"payload", "{}"}}, x), x);
  deposit(failed);
  ASSERT_TRUE(waitUntil([&] { return settled == 1 && service->protocol().pendingNoncesForTesting() == 0; }));
  service->protocol().setHandlerFailureForTesting(false);
  expectOnlyLeftWaiting(other, x, failed, 2);
  if (HasFatalFailure()) return;
  // Each delivery is handled anew, not taken for a replay; the third failure lets it go.
  service->protocol().setHandlerFailureForTesting(true);
  await(service->protocol()._handleRelayEnvelopes(relay->url(), waiting()));
  EXPECT_EQ(settled, 3);
  EXPECT_EQ(waiting().size(), 1);
  await(service->protocol()._handleRelayEnvelopes(relay->url(), waiting()));
  EXPECT_EQ(settled, 4);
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
  stopService();

  outcomes.clear();
  // The redelivery may settle while the load is still running: listen from the start.
  startService(/*withIdentity=*/false, follow);
  ASSERT_TRUE(waitUntil([&] { return !outcomes.empty(); }));
  EXPECT_TRUE(outcomes[0].result);
  EXPECT_FALSE(outcomes[0].replay);
  EXPECT_EQ(outcomes[0].type, QStringLiteral("chat")) << "the packet was lost with its session step";
  EXPECT_TRUE(waitUntil([&] { return waiting().isEmpty(); }));
}

// Batches are read on a worker, where a big one takes longer than a small one that came after
// it; they are still decided on in the order they came in.
TEST_F(AckTest, BatchesAreDecidedOnInTheOrderTheyCameIn) {
  startService();
  QStringList types;
  QObject::connect(service.get(), &BrindamelService::envelopeSettled,
                   [&](const EnvelopeOutcome& o) { types << o.type; });
  OtherAccount other;
  const QString x = service->deviceKeys->x25519PublicHex;
  const QString big = other.relayPayload(
      other.seal(Json{{"type", "grande"}, {"anexo", std::string(800000, 'a')}}, x), x);
  const QString small = other.relayPayload(other.seal(Json{{"type", "pequeno"}}, x), x);
  QCoro::Task<void> first = service->protocol()._handleRelayEnvelopes(relay->url(), {RelayEnvelope{QStringLiteral("e1"), big}});
  QCoro::Task<void> second = service->protocol()._handleRelayEnvelopes(relay->url(), {RelayEnvelope{QStringLiteral("e2"), small}});
  await(std::move(second));
  await(std::move(first));
  EXPECT_EQ(types, (QStringList{QStringLiteral("grande"), QStringLiteral("pequeno")}));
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

TEST_F(AckTest, HostileTimesAndSequenceNumbersAreDroppedAndAcknowledged) {
  startService();
  QObject::connect(service.get(), &BrindamelService::envelopeSettled,
                   [&](const EnvelopeOutcome& o) { settled += o.replay ? 0 : 1; });
  ASSERT_TRUE(waitUntil([&] { return service->relayConnected; }));
  const QString x = service->deviceKeys->x25519PublicHex;
  const QString me = service->accountKey();
  OtherAccount contact, member;
  ContactAddOptions options;
  options.deviceListJson = contact.signedList->encode();
  service->addressBook().addContact(contact.account(), QStringLiteral("Bia"), contact.account(), options);
  // A group of the contact's making, with a third member.
  const QString salt(32, QLatin1Char('1'));
  const QString groupId = GroupCreation::groupIdFor(contact.account(), salt);
  const QString groupKey = BrindamelServiceGroups::_generateRandomHexKey(32);
  auto keys = [](const QStringList& list) { return json::textArray(list); };
  Json invite = Json{{"group_id", toUtf8(groupId)}, {"name", "Turma"}, {"creator_pubkey", toUtf8(contact.account())},
                     {"admin_pubkeys", keys({contact.account()})},
                     {"member_pubkeys", keys({contact.account(), member.account(), me})}, {"epoch", 1},
                     {"group_key", toUtf8(groupKey)}};
  GroupCreation::addToInvite(invite, {salt, *BrindamelFFI::instance().signMessage(
                                                contact.identity.secretSeedHex,
                                                GroupCreation::signedText(groupId, contact.account()))});
  service->groupsPart()._handleGroupInviteReceived(contact.account(), invite);
  ASSERT_TRUE(service->groupsById.contains(groupId));

  const qint64 now = nowMillis();
  constexpr qint64 kMin = std::numeric_limits<qint64>::min();
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  auto chat = [](const char* id, qint64 ts) {
    const Json payload = Json{{"timestamp", ts}, {"message_id", id}, {"text", "oi"}};
    return Json{{"type", "chat"}, {"payload", toUtf8(toJsonText(payload))}};
  };
  auto group = [&](const OtherAccount& from, const char* id, qint64 seq, qint64 ts) {
    const Json inner = Json{{"message_id", id}, {"group_id", toUtf8(groupId)}, {"seq", seq},
                            {"sender_pubkey", toUtf8(from.account())}, {"text", "oi"}, {"timestamp", ts}};
    const QString envelope = *BrindamelFFI::instance().encryptSymmetric(groupKey, fromUtf8(inner.dump()));
    return Json{{"type", "group_message"},
                {"payload", Json{{"group_id", toUtf8(groupId)}, {"envelope", toUtf8(envelope)}}}};
  };
  struct Case {
    const char* id;
    const OtherAccount& from;
    Json packet;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"c-min", contact, chat("c-min", kMin), false},
      {"c-far-below", contact, chat("c-far-below", -9000000000000000000), false},
      {"c-zero", contact, chat("c-zero", 0), false},
      {"c-2019", contact, chat("c-2019", 1577836799999), false},
      {"c-two-days-ahead", contact, chat("c-two-days-ahead", now + 2 * 86400000), false},
      {"c-max", contact, chat("c-max", kMax), false},
      {"c-an-hour-ahead", contact, chat("c-an-hour-ahead", now + 3600000), true},
      {"c-a-day-old", contact, chat("c-a-day-old", now - 86400000), true},
      {"g-max-seq", contact, group(contact, "g-max-seq", kMax, now), false},
      {"g-zero-seq", contact, group(contact, "g-zero-seq", 0, now), false},
      {"g-min-time", contact, group(contact, "g-min-time", 1, kMin), false},
      {"g-max-time", member, group(member, "g-max-time", 1, kMax), false},
      {"g-first", contact, group(contact, "g-first", 1, now), true},
      {"g-leap", contact, group(contact, "g-leap", 2 + BrindamelServiceGroups::kMaxGroupSeqStep, now), false},
      {"g-after-leap", contact, group(contact, "g-after-leap", 3 + BrindamelServiceGroups::kMaxGroupSeqStep, now), true},
      {"g-other-sender", member, group(member, "g-other-sender", 1, now), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const int before = settled;
    deposit(c.from.relayPayload(c.from.seal(c.packet, x), x));
    ASSERT_TRUE(waitUntil([&] { return settled == before + 1 && service->protocol().pendingNoncesForTesting() == 0; },
                          std::chrono::seconds(60)));
    EXPECT_TRUE(waitUntil([&] { return waiting().isEmpty(); }, std::chrono::seconds(60))) << "acknowledged";
    const QString key = c.packet["type"] == "chat" ? contact.account() : QStringLiteral("group_") + groupId;
    bool found = false;
    for (const Message& m : service->conversationsByKey.value(key).messages) {
      if (m.id == QString::fromLatin1(c.id)) {
        found = true;
        EXPECT_LE(toMillis(m.timestamp), nowMillis()) << "never dated ahead of now";
      }
    }
    EXPECT_EQ(found, c.stored);
  }
}

TEST_F(ServiceTest, AnEnvelopeToADeviceWithOneWaitingInTheOutboxQueuesBehindIt) {
  startService();
  OtherAccount b, c;
  addKnownContact(b, QStringLiteral("B"));
  addKnownContact(c, QStringLiteral("C"));
  auto send = [&](const QString& to, const char* what) {
    return await(service->protocol()._sendSecure(to, Json{{"type", "teste"}, {"o", what}}));
  };
  auto order = [&](const DeviceKeys& device) {
    QStringList seen;
    for (const OpenedPacket& packet : inbox(device)) seen << fromUtf8(packet.p.value("o", std::string()));
    return seen;
  };
  // The first one finds no relay and waits for its retry.
  relay->kill();
  EXPECT_FALSE(send(b.account(), "primeiro"));
  ASSERT_TRUE(service->outbox->holds(b.device.deviceId));
  ASSERT_TRUE(relay->start());

  // The relay is back, but the second one must not reach B before the first: it queues behind.
  EXPECT_FALSE(send(b.account(), "segundo"));
  // Another device is not held up.
  EXPECT_TRUE(send(c.account(), "outro"));
  EXPECT_EQ(order(c.device), QStringList{QStringLiteral("outro")});

  // A flush of its own may run already (the push socket came back).
  await(service->relay()._flushOutbox(/*force=*/true));
  ASSERT_TRUE(waitUntil([&] { return service->outbox->isEmpty(); }));
  EXPECT_EQ(order(b.device), (QStringList{QStringLiteral("primeiro"), QStringLiteral("segundo")}));
}

// With the relays off a message has only the direct path; none there, it stays pending and in
// no queue. Turning the relays on sends it: to a contact, and to one removed since, whose chat
// stays with what was sent in it.
TEST_F(ServiceTest, AMessageSentWithTheRelaysOffLeavesWhenTheyAreTurnedOn) {
  startService();
  OtherAccount kept;
  OtherAccount removed;
  addKnownContact(kept, QStringLiteral("B"));
  addKnownContact(removed, QStringLiteral("C"));
  const auto reached = [&](OtherAccount& to, const QString& id) {
    for (const OpenedPacket& packet : inbox(to.device)) {
      if (packet.p.value("type", std::string()) != "chat") continue;
      const std::optional<Json> payload = parseJsonObject(fromUtf8(packet.p.value("payload", std::string())));
      if (payload && payload->value("message_id", std::string()) == id.toStdString()) return true;
    }
    return false;
  };
  const auto status = [&](OtherAccount& to, const QString& id) -> std::optional<MessageStatus> {
    for (const Message& m : service->conversationsByKey.value(to.account()).messages) {
      if (m.id == id) return m.status;
    }
    return std::nullopt;
  };
  service->relay().updateMailboxSettings(false);
  std::vector<std::pair<OtherAccount*, QString>> sent;
  for (OtherAccount* to : {&kept, &removed}) {
    const QString id = service->messaging().sendMessage(to->account(), QStringLiteral("oi"), std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(status(*to, id), MessageStatus::pending);
    EXPECT_FALSE(reached(*to, id));
    sent.emplace_back(to, id);
  }
  service->addressBook().deleteContact(removed.account());

  service->relay().updateMailboxSettings(true);
  for (const auto& [to, id] : sent) {
    EXPECT_TRUE(waitUntil([&] { return reached(*to, id); }, std::chrono::seconds(60))) << to->account().toStdString();
    EXPECT_TRUE(waitUntil([&] { return status(*to, id) == MessageStatus::sent; }, std::chrono::seconds(60)));
  }
}

}  // namespace
}  // namespace brindamel::testing

namespace brindamel::testing {
namespace {

// Envelopes queued back to back for one device, faster than a flush takes them, all leave, in
// the order they were queued, and each once.
TEST_F(ServiceTest, BackToBackEnvelopesThroughTheOutboxAllLeaveInOrder) {
  startService();
  OtherAccount b;
  addKnownContact(b, QStringLiteral("B"));
  for (const int count : {2, 12}) {
    SCOPED_TRACE(count);
    QStringList queued;
    for (int i = 0; i < count; ++i) {
      queued << QString::number(count) + QLatin1Char('-') + QString::number(i);
      service->runInBackground(
          service->protocol()._sendSecureDurably(b.account(), Json{{"type", "teste"}, {"o", toUtf8(queued.last())}}),
          QString());
    }
    QStringList seen;
    EXPECT_TRUE(waitUntil([&] {
      for (const OpenedPacket& packet : inbox(b.device)) seen << fromUtf8(packet.p.value("o", std::string()));
      return seen.size() >= count;
    }, std::chrono::seconds(60)));
    EXPECT_EQ(seen, queued);
    EXPECT_TRUE(waitUntil([&] { return service->outbox->isEmpty(); }, std::chrono::seconds(60)));
  }
}

}  // namespace
}  // namespace brindamel::testing

namespace brindamel::testing {
namespace {

class RoadRestartTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The process-wide vault, made now, cannot take over from this test's vault at the restart.
    (void)KeyVaultService::instance();
    ServiceTest::SetUp();
  }
};

// A revocation of this device taken just before a stop: the packet that told it is settled and
// the wipe it started never ended, so the restart must remove the account again.
TEST_F(RoadRestartTest, ARevocationTakenBeforeAStopRemovesTheAccountAgainAtTheRestart) {
  int removals = 0;
  const auto countRemovals = [&](BrindamelService& started) {
    QObject::connect(&started, &BrindamelService::removedFromDeviceRemotely, &started, [&](bool) { ++removals; });
  };
  startService(/*withIdentity=*/true, countRemovals);
  const DeviceKeys sibling = DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed());
  DeviceInfo info;
  info.id = sibling.deviceId;
  info.x = sibling.x25519PublicHex;
  info.n = QStringLiteral("Outro");
  info.t = nowMillis();
  const DeviceList base = service->myDeviceList->list().withDevice(info);
  const auto sign = [&](const DeviceList& list) {
    return SignedDeviceList::sign(service->bridge, service->identity->secretSeedHex, list);
  };
  await(service->protocol()._setMyDeviceList(sign(base)));
  const SignedDeviceList revoking = sign(base.withoutDevice(service->deviceKeys->deviceId));
  service->protocol()._onSecurePacket(
      QStringLiteral("mailbox"),
      SecureEnvelope::seal(service->bridge, service->accountKey(), sibling, revoking, Json{{"type", "presence"}},
                           service->deviceKeys->x25519PublicHex)
          .value_or(QString()));
  ASSERT_TRUE(waitUntil([&] { return removals > 0; }));
  stopService();

  removals = 0;
  startService(/*withIdentity=*/false, countRemovals);
  EXPECT_TRUE(waitUntil([&] { return removals > 0; }));
  EXPECT_TRUE(service->removedRemotely);
}

// A stop can fall between the copies of one message: the copy for one device of the recipient
// waits in the outbox while the other device's was never stored. The message is still pending
// after the restart and goes to the device that has no copy waiting, not only to the other.
TEST_F(RoadRestartTest, AMessageStoppedBetweenItsCopiesReachesEveryDeviceAfterARestart) {
  startService();
  OtherAccount b;
  const DeviceKeys second = b.addDevice(QStringLiteral("Segundo"));
  addKnownContact(b, QStringLiteral("B"));
  await(service->persistence()._saveContacts());
  relay->kill();
  const QString id = service->messaging().sendMessage(b.account(), QStringLiteral("oi"), std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(id.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return service->outbox->holds(b.device.deviceId) && service->outbox->holds(second.deviceId); }));
  for (const OutboxItem& item : service->outbox->items()) {
    if (item.d == b.device.deviceId) await(service->outbox->remove(item.id));
  }
  stopService();

  ASSERT_TRUE(relay->start());
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  for (const DeviceKeys* device : {static_cast<const DeviceKeys*>(&b.device), &second}) {
    bool arrived = false;
    EXPECT_TRUE(waitUntil([&] {
      for (const OpenedPacket& packet : inbox(*device)) {
        if (packet.p.value("type", std::string()) != "chat") continue;
        const std::optional<Json> payload = parseJsonObject(fromUtf8(packet.p.value("payload", std::string())));
        arrived = arrived || (payload && payload->value("message_id", std::string()) == id.toStdString());
      }
      return arrived;
    })) << (device == &second ? "the device with a copy waiting" : "the device without one");
  }
}

// A device that lost its session with me asks for a reset after my restart, which took with it
// what this device remembered sending in that session. What waits in the outbox sealed in it,
// and my message that left before the restart and was never acknowledged, reach the device
// sealed afresh, so that it reads both.
TEST_F(RoadRestartTest, AResetAfterARestartSealsAgainWhatTheLostSessionCarried) {
  startService();
  OtherAccount b;
  addKnownContact(b, QStringLiteral("B"));
  await(service->persistence()._saveContacts());
  const QString x = service->deviceKeys->x25519PublicHex;
  const QString bx = b.device.x25519PublicHex;
  BrindamelFFI& ffi = BrindamelFFI::instance();
  // B's device as it was: its bundle is known here, so what goes to it is wrapped in a session.
  InMemoryRatchetStore beforeStore;
  RatchetManager before(ffi, beforeStore, b.device.seedHex, bx, b.device.x25519SecretHex);
  await(before.load());
  service->ratchetManager->observeBundle(bx, b.device.deviceId, *before.myBundle());
  ASSERT_TRUE(service->ratchetManager->canEncryptTo(bx));
  const auto send = [&](const char* text) {
    return service->messaging().sendMessage(b.account(), QString::fromUtf8(text), std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt, std::nullopt);
  };
  const auto status = [&](const QString& id) {
    for (const Message& m : service->conversationsByKey.value(b.account()).messages) {
      if (m.id == id) return m.status;
    }
    return MessageStatus::pending;
  };

  const QString left = send("primeira");
  ASSERT_TRUE(waitUntil([&] { return status(left) == MessageStatus::sent; }));
  relay->kill();
  const QString queued = send("segunda");
  ASSERT_TRUE(waitUntil([&] { return service->outbox->holds(b.device.deviceId); }));
  ASSERT_TRUE(await(service->persistence()._saveMessages()));
  QString sid;
  for (const OutboxItem& item : service->outbox->items()) {
    if (const std::optional<OpenedPacket> packet = SecureEnvelope::open(ffi, b.device, item.e)) {
      sid = fromUtf8(packet->p.value("sid", std::string()));
    }
  }
  ASSERT_FALSE(sid.isEmpty()) << "the waiting envelope is wrapped in a session";
  stopService();

  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  ASSERT_TRUE(waitUntil([&] { return service->outbox && service->outbox->holds(b.device.deviceId); }));
  // B's device lost that session and its prekeys with it (restored from a backup, say).
  InMemoryRatchetStore afterStore;
  RatchetManager after(ffi, afterStore, b.device.seedHex, bx, b.device.x25519SecretHex);
  await(after.load());
  const std::optional<QString> reset = SecureEnvelope::seal(
      ffi, b.account(), b.device, *b.signedList, Json{{"type", "ratchet_reset"}, {"sid", toUtf8(sid)}}, x,
      after.myBundle());
  ASSERT_TRUE(reset.has_value());
  EXPECT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), *reset));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  ASSERT_TRUE(relay->start());
  await(service->relay()._flushOutbox(/*force=*/true));

  QStringList read;
  EXPECT_TRUE(waitUntil([&] {
    for (const OpenedPacket& packet : inbox(b.device)) {
      Json opened = packet.p;
      if (opened.value("type", std::string()) == "r1") {
        const RatchetResult result = after.unwrap(x, opened);
        const auto* inner = std::get_if<RatchetOpened>(&result);
        if (!inner) continue;
        opened = inner->payload;
      }
      if (opened.value("type", std::string()) != "chat") continue;
      const std::optional<Json> payload = parseJsonObject(fromUtf8(opened.value("payload", std::string())));
      if (payload) read << fromUtf8(payload->value("message_id", std::string()));
    }
    return read.contains(left) && read.contains(queued);
  })) << "read: " << read.join(QLatin1Char(' ')).toStdString();
}

}  // namespace
}  // namespace brindamel::testing

namespace brindamel::testing {
namespace {

DeviceInfo ownDevice(const DeviceKeys& keys, const QString& name) {
  DeviceInfo info;
  info.id = keys.deviceId;
  info.x = keys.x25519PublicHex;
  info.n = name;
  info.t = nowMillis();
  return info;
}

// My edits and deletions for everyone, in a chat and in a group, made while the relays are down
// or switched off and followed at once by a stop: after the restart, with the relays back, they
// reach the peer, the group member and my other device.
TEST_F(RoadRestartTest, MyEditsAndDeletionsMadeWithoutRelaysReachEveryoneAfterARestart) {
  startService();
  OtherAccount b;
  addKnownContact(b, QStringLiteral("B"));
  const DeviceKeys sibling = DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed());
  await(service->protocol()._setMyDeviceList(SignedDeviceList::sign(
      service->bridge, service->identity->secretSeedHex,
      service->myDeviceList->list().withDevice(ownDevice(sibling, QStringLiteral("Irmão"))))));
  await(service->persistence()._saveContacts());
  const std::optional<Group> group =
      await(service->groupsPart().createGroup(QStringLiteral("Turma"), {b.account()}, std::nullopt));
  ASSERT_TRUE(group);
  const QString groupKey = QString::fromUtf16(kGroupConversationPrefix) + group->id;
  ASSERT_TRUE(service->conversationsByKey.contains(groupKey));

  // What reached `device` so far, as "type/what:detail" lines; taken from the relay.
  const auto seen = [&](const DeviceKeys& device, QStringList& lines) {
    for (const OpenedPacket& packet : inbox(device)) {
      const QString type = fromUtf8(packet.p.value("type", std::string()));
      if (type == QLatin1String("chat_edit")) {
        lines << type + QLatin1Char(':') + fromUtf8(packet.p.value("message_id", std::string())) + QLatin1Char('=') +
                     fromUtf8(packet.p.value("text", std::string()));
      } else if (type == QLatin1String("chat_delete")) {
        for (const auto& id : packet.p.value("message_ids", Json::array())) lines << type + QLatin1Char(':') + fromUtf8(id.get<std::string>());
      } else if (type == QLatin1String("sync")) {
        const QString what = fromUtf8(packet.p.value("what", std::string()));
        if (what == QLatin1String("message_edit")) {
          lines << what + QLatin1Char(':') + fromUtf8(packet.p.value("id", std::string())) + QLatin1Char('=') +
                       fromUtf8(packet.p.value("text", std::string()));
        } else if (what == QLatin1String("message_delete_everyone")) {
          for (const auto& id : packet.p.value("ids", Json::array())) lines << what + QLatin1Char(':') + fromUtf8(id.get<std::string>());
        }
      } else if (type == QLatin1String("group_message")) {
        const Json payload = packet.p.value("payload", Json::object());
        const std::optional<QString> plain =
            service->bridge.decryptSymmetric(group->groupKeyHex, fromUtf8(payload.value("envelope", std::string())));
        const std::optional<Json> op = plain ? parseJsonObject(*plain) : std::nullopt;
        if (op && op->value("op", std::string()) == "edit") {
          lines << QStringLiteral("group_edit:") + fromUtf8(op->value("message_id", std::string())) + QLatin1Char('=') +
                       fromUtf8(op->value("text", std::string()));
        }
      }
    }
  };

  int round = 0;
  for (const bool switchedOff : {false, true}) {
    SCOPED_TRACE(switchedOff ? "relays switched off" : "relay down");
    ++round;
    const QString edited = QStringLiteral("editada%1").arg(round);
    const QString deleted = QStringLiteral("apagada%1").arg(round);
    for (const QString& id : {edited, deleted}) {
      service->conversationsByKey[b.account()].insertChronological(
          Message(id, service->accountKey(), b.account(), QStringLiteral("oi"), fromMillis(now()), true, MessageStatus::sent));
    }
    const QString inGroup = service->groupsPart().sendGroupMessage(group->id, QStringLiteral("no grupo"));
    ASSERT_FALSE(inGroup.isEmpty());
    ASSERT_TRUE(await(service->persistence()._saveMessages()));
    ASSERT_TRUE(waitUntil([&] { return service->outbox->isEmpty(); }));
    QStringList drained;
    seen(b.device, drained);
    seen(sibling, drained);

    if (switchedOff) {
      service->relay().updateMailboxSettings(false);
    } else {
      relay->kill();
    }
    const QString text = QStringLiteral("novo%1").arg(round);
    await(service->messaging().editMessage(b.account(), edited, text));
    await(service->messaging().deleteMessagesForEveryone(b.account(), {deleted}));
    await(service->messaging().editMessage(groupKey, inGroup, text));
    stopService();

    if (!switchedOff) {
      ASSERT_TRUE(relay->start());
    }
    startService(/*withIdentity=*/false);
    ASSERT_TRUE(service->isReady);
    if (switchedOff) service->relay().updateMailboxSettings(true);
    // This device kept its own changes too.
    const auto ownCopy = [&](const QString& conversation, const QString& id) -> const Message* {
      const auto c = service->conversationsByKey.constFind(conversation);
      if (c == service->conversationsByKey.cend()) return nullptr;
      for (const Message& m : c->messages) {
        if (m.id == id) return &m;
      }
      return nullptr;
    };
    const Message* ownEdited = ownCopy(b.account(), edited);
    const Message* ownDeleted = ownCopy(b.account(), deleted);
    const Message* ownInGroup = ownCopy(groupKey, inGroup);
    ASSERT_TRUE(ownEdited && ownDeleted && ownInGroup);
    EXPECT_EQ(ownEdited->content, text);
    EXPECT_TRUE(ownDeleted->isDeleted);
    EXPECT_EQ(ownInGroup->content, text);
    const QStringList toPeer = {QStringLiteral("chat_edit:") + edited + QLatin1Char('=') + text,
                                QStringLiteral("chat_delete:") + deleted,
                                QStringLiteral("group_edit:") + inGroup + QLatin1Char('=') + text};
    const QStringList toSibling = {QStringLiteral("message_edit:") + edited + QLatin1Char('=') + text,
                                   QStringLiteral("message_delete_everyone:") + deleted,
                                   QStringLiteral("group_edit:") + inGroup + QLatin1Char('=') + text};
    QStringList atPeer, atSibling;
    const auto holds = [](const QStringList& lines, const QStringList& wanted) {
      return std::all_of(wanted.cbegin(), wanted.cend(), [&](const QString& line) { return lines.contains(line); });
    };
    EXPECT_TRUE(waitUntil([&] {
      seen(b.device, atPeer);
      seen(sibling, atSibling);
      return holds(atPeer, toPeer) && holds(atSibling, toSibling);
    })) << "peer: " << atPeer.join(u' ').toStdString() << " | sibling: " << atSibling.join(u' ').toStdString();
  }
}

}  // namespace
}  // namespace brindamel::testing
