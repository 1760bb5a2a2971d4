// The account's own devices in process: lists carried by my other devices, who counts as online,
// pairing, and sync between devices.
#include "service_fixture.h"

#include "network/mailbox_client.h"
#include "protocol/backup.h"
#include "protocol/group_creation.h"
#include "protocol/ratchet_manager.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_pairing.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/brindamel_service/brindamel_service_sync.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace brindamel::testing {
namespace {

DeviceInfo deviceOf(const DeviceKeys& keys, const QString& name, std::optional<RelayRef> relay = std::nullopt) {
  DeviceInfo info;
  info.id = keys.deviceId;
  info.x = keys.x25519PublicHex;
  info.n = name;
  info.t = nowMillis();
  if (relay) info.r = {*relay};
  return info;
}

DeviceKeys newDevice() { return DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed()); }

class DevicesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    startService();
    ASSERT_TRUE(service->isReady);
    QObject::connect(service.get(), &BrindamelService::pairingEvent, service.get(), [this](const QString& e) { events << e; });
    QObject::connect(service.get(), &BrindamelService::removedFromDeviceRemotely, service.get(), [this](bool) { ++removals; });
  }

  SignedDeviceList sign(const DeviceList& list) {
    return SignedDeviceList::sign(service->bridge, service->identity->secretSeedHex, list);
  }
  void adopt(const DeviceList& list) { await(service->protocol()._setMyDeviceList(sign(list))); }

  // An envelope of my own account from `device`, carrying `list`.
  QString fromMyDevice(const DeviceKeys& device, const SignedDeviceList& list, const Json& packet) {
    return SecureEnvelope::seal(service->bridge, service->accountKey(), device, list, packet,
                                service->deviceKeys->x25519PublicHex)
        .value_or(QString());
  }

  // The packets waiting at the test relay for `device`, opened, in order; taken from the relay.
  std::vector<OpenedPacket> inbox(const DeviceKeys& device) {
    waitUntil([&] { return service->backgroundTasksForTesting() == 0; }, std::chrono::seconds(10));
    MailboxClient client(relay->url());
    const QString seed = device.seedHex;
    const MailboxSigner signer = [seed](const QString& text) { return BrindamelFFI::instance().signMessage(seed, text); };
    const QString box = MailboxClient::mailboxIdFor(device.deviceId);
    const QList<RelayEnvelope> waiting = await(client.fetchPending(box, device.deviceId, signer));
    QStringList ids;
    for (const RelayEnvelope& envelope : waiting) ids << envelope.id;
    if (!ids.isEmpty()) await(client.ack(ids, box, device.deviceId, signer));
    std::vector<OpenedPacket> opened;
    for (const RelayEnvelope& envelope : waiting) {
      const auto payload = BrindamelFFI::instance().decrypt(device.x25519SecretHex, envelope.payload);
      if (!payload) continue;
      const std::optional<Json> json = parseStrictJson(std::string_view(payload->toStdString()));
      if (!json || !json->contains("envelope")) continue;
      if (auto packet = SecureEnvelope::open(BrindamelFFI::instance(), device,
                                             fromUtf8((*json)["envelope"].get<std::string>()))) {
        opened.push_back(*packet);
      }
    }
    return opened;
  }

  static int countOf(const std::vector<OpenedPacket>& packets, const std::string& type) {
    return int(std::count_if(packets.begin(), packets.end(),
                             [&](const OpenedPacket& p) { return p.p.value("type", std::string()) == type; }));
  }

  // `count` messages in conversation `key`, oldest first.
  void fill(const QString& key, int count, MessageOptions options = {}) {
    std::vector<Message> messages;
    for (int i = 0; i < count; ++i) {
      messages.emplace_back(key + QStringLiteral("-") + QString::number(i), key, service->accountKey(),
                            QStringLiteral("m") + QString::number(i), fromMillis(now() - 100000 + i), false,
                            MessageStatus::delivered, options);
    }
    service->persistence()._addLoadedMessages(key, messages);
  }

  QStringList events;
  int removals = 0;
};

// ---------------------------------------------------------------------------------------------
// Lists carried by my other devices

TEST_F(DevicesTest, ListsCarriedByMyOtherDevices) {
  const DeviceKeys sibling = newDevice();
  const DeviceKeys third = newDevice();
  const DeviceKeys fourth = newDevice();
  const DeviceList base = service->myDeviceList->list().withDevice(deviceOf(sibling, "Irmão"));
  const QString me = service->deviceKeys->deviceId;

  struct Case {
    const char* name;
    std::function<DeviceList(const DeviceList& mine)> mineBefore;   // my list before the packet
    std::function<DeviceList(const DeviceList& mine)> carried;       // the list the packet carries
    bool adoptedAsIs;
    bool merged;
    int devlists;  // "devlist" packets the sibling receives
  };
  const std::vector<Case> cases = {
      {"the same list", [](const DeviceList& m) { return m; }, [](const DeviceList& m) { return m; }, false, false, 0},
      {"a newer list that includes mine", [](const DeviceList& m) { return m; },
       [&](const DeviceList& m) { return m.withDevice(deviceOf(third, "Terceiro")); }, true, false, 0},
      {"a list that only partly overlaps", [&](const DeviceList& m) { return m.withDevice(deviceOf(fourth, "Quarto")); },
       [&](const DeviceList& m) { return m.withDevice(deviceOf(third, "Terceiro")); }, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adopt(base);
    inbox(sibling);  // empties the mailbox
    const SignedDeviceList carried = sign(c.carried(base));
    adopt(c.mineBefore(base));
    const SignedDeviceList before = *service->myDeviceList;
    ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), fromMyDevice(sibling, carried, Json{{"type", "presence"}})));
    const SignedDeviceList after = *service->myDeviceList;
    if (c.adoptedAsIs) {
      EXPECT_EQ(after.s(), carried.s());
    } else if (c.merged) {
      EXPECT_GT(after.list().v, std::max(before.list().v, carried.list().v));
      EXPECT_TRUE(after.list().includes(before.list()));
      EXPECT_TRUE(after.list().includes(carried.list()));
      EXPECT_TRUE(SignedDeviceList::verifyString(service->bridge, after.encode(), service->accountKey()).has_value());
    } else {
      EXPECT_EQ(after.s(), before.s());
    }
    EXPECT_EQ(countOf(inbox(sibling), "devlist"), c.devlists);
  }
  EXPECT_EQ(removals, 0);

  // A list that revokes this device removes the account once, however many packets carry it.
  adopt(base);
  const SignedDeviceList revoking = sign(base.withoutDevice(me));
  for (int i = 0; i < 3; ++i) {
    service->protocol()._onSecurePacket(QStringLiteral("mailbox"), fromMyDevice(sibling, revoking, Json{{"type", "presence"}}));
  }
  ASSERT_TRUE(waitUntil([&] { return removals > 0; }, std::chrono::seconds(5)));
  waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(removals, 1);
  EXPECT_TRUE(service->removedRemotely);
}

TEST_F(DevicesTest, AMergeNeverSignsMoreThanFiveDevices) {
  const DeviceKeys sibling = newDevice();
  DeviceList mine = service->myDeviceList->list().withDevice(deviceOf(sibling, "Irmão"));
  DeviceList theirs = mine;
  for (int i = 0; i < 3; ++i) mine = mine.withDevice(deviceOf(newDevice(), "Meu"));
  theirs = theirs.withDevice(deviceOf(newDevice(), "Deles"));
  adopt(mine);
  const QString before = service->myDeviceList->s();
  service->protocol()._onSecurePacket(QStringLiteral("mailbox"), fromMyDevice(sibling, sign(theirs), Json{{"type", "presence"}}));
  EXPECT_EQ(service->myDeviceList->s(), before);
}

// ---------------------------------------------------------------------------------------------
// Online

TEST_F(DevicesTest, OnlyAnAcceptedPacketOrARelayAnswerMakesAPeerOnline) {
  const qint64 t0 = now();
  struct Case {
    const char* name;
    std::function<void(BrindamelService&, const OtherAccount&)> prepare;
    qint64 elapsedMs;
    bool online;
  };
  auto packet = [](BrindamelService& s, const OtherAccount& o) { s.protocol()._markAccountSeen(o.account(), QStringLiteral("10.0.0.9")); };
  auto relayAnswer = [&](BrindamelService& s, const OtherAccount& o) { s.presenceCache.insert(o.account(), PresenceAnswer{t0, true}); };
  auto beacon = [](BrindamelService& s, const OtherAccount& o) {
    s.protocol()._handlePeerDiscovered(o.device.x25519PublicHex, QStringLiteral("10.0.0.9"));
  };
  const std::vector<Case> cases = {
      {"a packet accepted 19.9 s ago", packet, 19900, true},
      {"a packet accepted 20 s ago", packet, 20000, false},
      {"a relay answer 89 s old", relayAnswer, 89000, true},
      {"a relay answer 90 s old", relayAnswer, 90000, false},
      {"a beacon alone", beacon, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtherAccount other;
    service->deviceListCache.insert(other.account(), *other.signedList);
    fixedNowMs = t0;
    c.prepare(*service, other);
    fixedNowMs = t0 + c.elapsedMs;
    EXPECT_EQ(service->protocol().isPeerOnline(other.account()), c.online);
    fixedNowMs.reset();
  }
}

TEST_F(DevicesTest, ABeaconGivesAnAddressButNoPresence) {
  OtherAccount known;
  service->deviceListCache.insert(known.account(), *known.signedList);
  const DeviceKeys stranger = newDevice();
  service->protocol()._handlePeerDiscovered(known.device.x25519PublicHex, QStringLiteral("10.0.0.9"));
  service->protocol()._handlePeerDiscovered(stranger.x25519PublicHex, QStringLiteral("10.0.0.10"));
  EXPECT_EQ(service->discoveredByKey.value(known.account()).address, QStringLiteral("10.0.0.9"));
  EXPECT_EQ(service->peerEndpoints.value(known.device.x25519PublicHex), QStringLiteral("10.0.0.9:42424"));
  // A key of no known list still gets an address, and no account is marked.
  EXPECT_EQ(service->peerEndpoints.value(stranger.x25519PublicHex), QStringLiteral("10.0.0.10:42424"));
  EXPECT_EQ(service->discoveredByKey.size(), 1);
  EXPECT_FALSE(service->protocol().isPeerOnline(known.account()));
}

// ---------------------------------------------------------------------------------------------
// Pairing

TEST_F(DevicesTest, OfferTexts) {
  BrindamelServicePairing& pairing = service->pairing();
  const QString plain = *pairing.startDevicePairing();
  EXPECT_EQ(plain.split(QLatin1Char(':')).size(), 5);
  const DeviceInfo mine = *service->myDeviceList->list().byId(service->deviceKeys->deviceId);
  adopt(service->myDeviceList->list().withDevice(mine.withRelays({RelayRef(QStringLiteral("https://relay.example.org"))})));
  QString withRelay = *pairing.startDevicePairing();
  ASSERT_EQ(withRelay.split(QLatin1Char(':')).size(), 6);

  const QString account = QString(64, QLatin1Char('a'));
  const QString key = QString(64, QLatin1Char('b'));
  struct Case {
    const char* name;
    QString offer;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"upper-case prefix and hex", QStringLiteral("QZPAIR1:") + account.toUpper() + ":" + key.toUpper() + ":" + key + ":" + QString(32, 'C'), true},
      {"another device's offer with a relay", withRelay.replace(service->accountKey(), account), true},
      {"a 31-character token", QStringLiteral("qzpair1:") + account + ":" + key + ":" + key + ":" + QString(31, 'c'), false},
      {"a character outside hex", QStringLiteral("qzpair1:") + account + ":" + key.left(63) + "g:" + key + ":" + QString(32, 'c'), false},
      {"a relay field that is not base64url JSON", QStringLiteral("qzpair1:") + account + ":" + key + ":" + key + ":" + QString(32, 'c') + ":!!", false},
      {"a relay whose address is a number", QStringLiteral("qzpair1:") + account + ":" + key + ":" + key + ":" + QString(32, 'c') + ":" +
           QString::fromLatin1(QByteArray(R"({"u":5})").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)), false},
      {"another prefix", QStringLiteral("qzpair2:") + account + ":" + key + ":" + key + ":" + QString(32, 'c'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<QString> code = await(pairing.requestJoinAccount(c.offer));
    EXPECT_EQ(code.has_value(), c.usable);
    if (code) {
      EXPECT_EQ(*code, BrindamelServicePairing::_pairingCode(c.offer.split(':')[4].toLower(), service->deviceKeys->deviceId));
    }
  }
}

TEST_F(DevicesTest, RequestsForAnOffer) {
  BrindamelServicePairing& pairing = service->pairing();
  const qint64 t0 = now();
  fixedNowMs = t0;
  pairing.startDevicePairing();
  const QString token = pairing.pairingOffer->token;
  const qint64 expiry = pairing.pairingOffer->expiryMs;
  OtherAccount first;
  OtherAccount second;
  // A malformed relay entry costs only itself.
  const Json relays = Json::array({Json{{"u", 5}}, Json{{"u", "https://relay.example.org"}}});
  auto request = [&](OtherAccount& from, qint64 at) {
    fixedNowMs = at;
    const Json packet = Json{{"type", "pair_request"}, {"token", toUtf8(token)}, {"name", "Windows"}, {"r", relays}};
    EXPECT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), from.seal(packet, service->deviceKeys->x25519PublicHex)));
    waitUntil([&] { return service->backgroundTasksForTesting() == 0; });
  };
  request(first, expiry + 1);
  EXPECT_TRUE(events.isEmpty());
  request(first, expiry);
  request(first, expiry);
  EXPECT_EQ(events, QStringList{QStringLiteral("pair_request")});
  ASSERT_TRUE(pairing.pendingPairRequest);
  EXPECT_EQ(pairing.pendingPairRequest->code, BrindamelServicePairing::_pairingCode(token, first.device.deviceId));
  EXPECT_EQ(pairing.pendingPairRequest->device.n, QStringLiteral("Windows"));
  EXPECT_EQ(pairing.pendingPairRequest->device.r, QList<RelayRef>{RelayRef(QStringLiteral("https://relay.example.org"))});
  request(second, expiry);
  EXPECT_EQ(events.last(), QStringLiteral("pair_conflict"));
  EXPECT_FALSE(pairing.pairingOffer);
  EXPECT_FALSE(pairing.pendingPairRequest);
  fixedNowMs.reset();
}

class GrantTest : public DevicesTest {
 protected:
  // Opens an offer and takes a request from `requester` with relays `relays`.
  void requestFrom(const OtherAccount& requester, Json relays) {
    BrindamelServicePairing& pairing = service->pairing();
    pairing.startDevicePairing();
    const Json packet = Json{{"type", "pair_request"}, {"token", toUtf8(pairing.pairingOffer->token)}, {"r", relays}};
    ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), requester.seal(packet, service->deviceKeys->x25519PublicHex)));
    ASSERT_TRUE(waitUntil([&] { return pairing.pendingPairRequest.has_value(); }));
  }
  static int messagesIn(const OpenedPacket& packet) {
    int count = 0;
    const Json messages = packet.p.value("messages", Json::object());
    for (auto it = messages.begin(); it != messages.end(); ++it) count += int(it.value().size());
    return count;
  }
};

TEST_F(GrantTest, HistoryCarriedByTheGrant) {
  struct Case {
    const char* name;
    std::vector<int> conversations;  // messages in each
    int inGrant;
    int inHistory;
  };
  const std::vector<Case> cases = {
      {"450 messages in one conversation", {450}, 200, 0},
      {"three conversations of 200", {200, 200, 200}, 300, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->conversationsByKey.clear();
    for (std::size_t i = 0; i < c.conversations.size(); ++i) {
      OtherAccount peer;
      fill(peer.account(), c.conversations[i]);
    }
    // Never transferred: a view-once message and one that expired.
    fill(QStringLiteral("c0ffee"), 1, MessageOptions{.isViewOnce = true});
    fill(QStringLiteral("c0ffee01"), 1, MessageOptions{.expiresInSeconds = 1});
    OtherAccount requester;
    requestFrom(requester, Json::array());
    await(service->pairing().approveDevicePairing());
    EXPECT_EQ(events.last(), QStringLiteral("pair_done"));
    EXPECT_TRUE(service->myDeviceList->list().byId(requester.device.deviceId));
    // The follow-up history leaves 800 ms after the approval: the mailbox is read until it came.
    std::vector<OpenedPacket> packets;
    int grant = -1;
    int history = 0;
    waitUntil([&] {
      for (OpenedPacket& packet : inbox(requester.device)) packets.push_back(std::move(packet));
      history = 0;
      for (const OpenedPacket& packet : packets) {
        if (packet.p.value("type", std::string()) == "sync_history") history += messagesIn(packet);
      }
      return history >= c.inHistory;
    });
    history = 0;
    for (const OpenedPacket& packet : packets) {
      const std::string type = packet.p.value("type", std::string());
      if (type == "pair_grant") {
        grant = messagesIn(packet);
        EXPECT_EQ(packet.p.value("account_seed", std::string()), toUtf8(service->identity->secretSeedHex));
      }
      if (type == "sync_history") {
        EXPECT_LE(messagesIn(packet), 100);
        history += messagesIn(packet);
      }
    }
    EXPECT_EQ(grant, c.inGrant);
    EXPECT_EQ(history, c.inHistory);
    // Another device for the next row.
    adopt(service->myDeviceList->list().withoutDevice(requester.device.deviceId));
  }
}

TEST_F(GrantTest, AGrantNoOneTookIsAnErrorAndLeavesNothingBehind) {
  OtherAccount requester;
  // A relay that is not there.
  requestFrom(requester, Json::array({Json{{"u", "http://127.0.0.1:9"}}}));
  const SignedDeviceList before = *service->myDeviceList;
  ASSERT_TRUE(service->outbox);
  for (const char* attempt : {"first", "again"}) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(errorOf(service->pairing().approveDevicePairing()), BrindamelServicePairing::kUndeliveredGrantError);
    EXPECT_FALSE(events.contains(QStringLiteral("pair_done")));
    EXPECT_TRUE(service->pairing().pairingOffer);
    EXPECT_TRUE(service->pairing().pendingPairRequest);
    // The device is not listed, and no copy of the grant waits to reach it later.
    EXPECT_EQ(service->myDeviceList->s(), before.s());
    EXPECT_EQ(service->outbox->length(), 0);
  }
}

TEST_F(GrantTest, ASecondGrantWhileTheFirstIsAdoptedIsIgnored) {
  OtherAccount account;
  const QString token = QString(32, QLatin1Char('7'));
  DeviceInfo me = deviceOf(*service->deviceKeys, "Novo");
  account.list = account.list.withDevice(me);
  account.resign();
  service->pairing().pendingJoin = PendingJoin{account.account(), token};
  const Json grant = Json{{"type", "pair_grant"}, {"token", toUtf8(token)},
                          {"account_seed", toUtf8(account.identity.secretSeedHex)},
                          {"profile", Json{{"username", "Conta"}, {"avatar", nullptr}, {"ts", 1}}},
                          {"contacts", Json::array()}, {"groups", Json::array()}};
  // Its direct delivery and its relay deposit: two envelopes of one grant, back to back.
  const QString x = service->deviceKeys->x25519PublicHex;
  EXPECT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("10.0.0.9"), account.seal(grant, x)));
  EXPECT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), account.seal(grant, x)));
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("join_ok")); }));
  waitUntil([&] { return service->backgroundTasksForTesting() == 0; });
  EXPECT_EQ(events.filter(QStringLiteral("join")), QStringList{QStringLiteral("join_ok")});
  EXPECT_EQ(service->accountKey(), account.account());
  EXPECT_FALSE(service->pairing().pendingJoin);
}


// While the new device is still adopting the account, the account's device may write to it (its
// sent copy, its history, a mirror), and so may a contact that learnt of it: fetched with the
// grant, those packets are not judged by the identity being replaced, but left at the relay and
// taken once the account is here.
TEST_F(GrantTest, PacketsThatComeDuringTheAdoptionWaitForIt) {
  OtherAccount account;
  OtherAccount peer;
  const QString token = QString(32, QLatin1Char('7'));
  account.list = account.list.withDevice(deviceOf(*service->deviceKeys, "Novo"));
  account.resign();
  const QString x = service->deviceKeys->x25519PublicHex;
  service->pairing().pendingJoin = PendingJoin{account.account(), token};
  Contact contact = Contact::withKey(peer.account());
  contact.deviceListJson = peer.signedList->encode();
  const Json grant = Json{{"type", "pair_grant"}, {"token", toUtf8(token)},
                          {"account_seed", toUtf8(account.identity.secretSeedHex)},
                          {"profile", Json{{"username", "Conta"}, {"avatar", nullptr}, {"ts", 1}}},
                          {"contacts", Json::array({contact.toJson()})}, {"groups", Json::array()}};
  auto chat = [&](const char* id, const char* text) {
    return Json{{"message_id", id}, {"text", text}, {"timestamp", now()}}.dump();
  };
  const QList<RelayEnvelope> during = {
      {QStringLiteral("e2"), account.relayPayload(account.seal(Json{{"type", "sent_copy"}, {"to", toUtf8(peer.account())},
                                                                    {"payload", chat("msg_1_minha", "oi")}}, x), x)},
      {QStringLiteral("e3"), peer.relayPayload(peer.seal(Json{{"type", "chat"}, {"payload", chat("msg_2_dele", "olá")}}, x), x)}};
  std::vector<EnvelopeOutcome> outcomes;
  QObject::connect(service.get(), &BrindamelService::envelopeSettled, [&](const EnvelopeOutcome& o) { outcomes.push_back(o); });
  // One batch, as the relay hands them out: the grant starts the adoption, the others come during it.
  await(service->protocol()._handleRelayEnvelopes(
      relay->url(), QList<RelayEnvelope>{{QStringLiteral("e1"), account.relayPayload(account.seal(grant, x), x)}} + during));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_FALSE(outcomes[1].result) << "the sent copy was taken by the identity being replaced";
  EXPECT_FALSE(outcomes[2].result) << "the contact's message was taken by the identity being replaced";
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("join_ok")); }));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));

  // The relay hands them out again.
  await(service->protocol()._handleRelayEnvelopes(relay->url(), during));
  auto holds = [&](const char* id) {
    const auto conversation = service->conversationsByKey.constFind(peer.account());
    return conversation != service->conversationsByKey.cend() &&
           std::any_of(conversation->messages.begin(), conversation->messages.end(),
                       [&](const Message& m) { return m.id == QLatin1String(id); });
  };
  EXPECT_TRUE(waitUntil([&] { return holds("msg_1_minha") && holds("msg_2_dele"); }, std::chrono::seconds(20)))
      << "mine: " << holds("msg_1_minha") << ", the contact's: " << holds("msg_2_dele");
}

// An edit or a deletion made here, or a peer's taken here, while the grant travels went to the
// devices listed before the new one, and the grant carried the message as it was: once the new
// device's digest tells that it holds the account, and my list holds it, it is sent what changed
// since. Its digest may come before my list took it in, when the grant reached it first.
TEST_F(GrantTest, ChangesMadeWhileTheGrantTravelsFollowTheHandOver) {
  for (const bool digestFirst : {false, true}) {
    SCOPED_TRACE(digestFirst ? "the digest comes while the grant travels" : "the digest comes after the approval");
    events.clear();
    OtherAccount peer;
    addKnownContact(peer, QStringLiteral("Par"));
    const QString conv = peer.account();
    const QString me = service->accountKey();
    const TimePoint sentAt = fromMillis(now() - 60000);
    service->persistence()._addLoadedMessages(
        conv, {Message(QStringLiteral("msg_1_editada"), me, conv, QStringLiteral("antes"), sentAt, true, MessageStatus::delivered),
               Message(QStringLiteral("msg_2_apagada"), conv, me, QStringLiteral("dele"), sentAt, false, MessageStatus::read),
               Message(QStringLiteral("msg_3_so_aqui"), me, conv, QStringLiteral("minha"), sentAt, true, MessageStatus::delivered)});
    OtherAccount requester;
    requestFrom(requester, Json::array());
    const qint64 listedBefore = service->myDeviceList->list().v;
    const SignedDeviceList withRequester =
        sign(service->myDeviceList->list().withDevice(service->pairing().pendingPairRequest->device));
    const Json digest = Json{{"type", "sync"}, {"what", "digest"},
                             {"convs", Json{{toUtf8(conv), Json::array({"msg_1_editada", "msg_2_apagada", "msg_3_so_aqui"})}}}};

    QCoro::Task<void> approval = service->pairing().approveDevicePairing();
    // The grant is on its way: the history it carries was taken.
    ASSERT_FALSE(events.contains(QStringLiteral("pair_done")));
    QCoro::Task<void> edit = service->messaging().editMessage(conv, QStringLiteral("msg_1_editada"), QStringLiteral("depois"));
    QCoro::Task<void> forMe = service->messaging().deleteMessagesForMe(conv, {QStringLiteral("msg_3_so_aqui")});
    const Json deletion = Json{{"type", "chat_delete"}, {"message_ids", Json::array({"msg_2_apagada"})}, {"rlv", listedBefore}};
    ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), peer.seal(deletion, service->deviceKeys->x25519PublicHex)));
    if (digestFirst) {
      ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), fromMyDevice(requester.device, withRequester, digest)));
    }
    await(std::move(approval));
    await(std::move(edit));
    await(std::move(forMe));
    ASSERT_TRUE(service->myDeviceList->list().byId(requester.device.deviceId));
    if (!digestFirst) {
      ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"),
                                                      fromMyDevice(requester.device, *service->myDeviceList, digest)));
    }

    std::vector<OpenedPacket> packets;
    auto syncs = [&](const char* what) {
      std::vector<Json> found;
      for (const OpenedPacket& packet : packets) {
        if (packet.p.value("type", std::string()) == "sync" && packet.p.value("what", std::string()) == what) found.push_back(packet.p);
      }
      return found;
    };
    waitUntil([&] {
      for (OpenedPacket& packet : inbox(requester.device)) packets.push_back(std::move(packet));
      return !syncs("message_edit").empty() && !syncs("message_delete_everyone").empty() && !syncs("message_delete_local").empty();
    }, std::chrono::seconds(20));

    const auto grant = std::find_if(packets.begin(), packets.end(), [](const OpenedPacket& p) { return p.p.value("type", std::string()) == "pair_grant"; });
    ASSERT_NE(grant, packets.end());
    EXPECT_EQ(grant->p["messages"][toUtf8(conv)].size(), 3u) << "the grant was taken before the changes";
    EXPECT_EQ(grant->p["messages"][toUtf8(conv)][0].value("content", std::string()), "antes");
    // My own changes may also have left after the list took the device in, as well as with the
    // changes sent after the digest: each copy says the same.
    const std::vector<Json> edits = syncs("message_edit");
    ASSERT_FALSE(edits.empty());
    for (const Json& change : edits) {
      EXPECT_EQ(change.value("id", std::string()), "msg_1_editada");
      EXPECT_EQ(change.value("text", std::string()), "depois");
      EXPECT_FALSE(change.contains("from"));
    }
    const std::vector<Json> deletions = syncs("message_delete_everyone");
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0]["ids"], Json::array({"msg_2_apagada"}));
    EXPECT_EQ(deletions[0].value("from", std::string()), toUtf8(peer.account()));
    const std::vector<Json> removals = syncs("message_delete_local");
    ASSERT_FALSE(removals.empty());
    for (const Json& removal : removals) EXPECT_EQ(removal["ids"], Json::array({"msg_3_so_aqui"}));

    // Told once: a later digest of the same device brings no changes again.
    ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"),
                                                    fromMyDevice(requester.device, *service->myDeviceList, digest)));
    packets = inbox(requester.device);
    EXPECT_TRUE(syncs("message_edit").empty());
    EXPECT_TRUE(syncs("message_delete_everyone").empty());
    // Another device for the next round.
    adopt(service->myDeviceList->list().withoutDevice(requester.device.deviceId));
  }
}

// Every other change of the account made here, or passed on here by my other device, while the
// grant travels went to the devices listed before the new one: once its digest tells that it
// holds the account, it is sent each of them, a receipt taken meanwhile as the message with its
// status, and a group it never heard of as an answer to its asking.
TEST_F(GrantTest, AccountChangesMadeWhileTheGrantTravelsFollowTheHandOver) {
  const DeviceKeys sibling = newDevice();
  adopt(service->myDeviceList->list().withDevice(deviceOf(sibling, "Irmão")));
  OtherAccount peer, member, blocked, added, mutedThere;
  addKnownContact(peer, QStringLiteral("Par"));
  addKnownContact(member, QStringLiteral("Membro"));
  addKnownContact(mutedThere, QStringLiteral("Outro"));
  const QString conv = peer.account();
  const QString me = service->accountKey();
  const TimePoint sentAt = fromMillis(now() - 60000);
  service->persistence()._addLoadedMessages(
      conv, {Message(QStringLiteral("msg_1_dele"), conv, me, QStringLiteral("dele"), sentAt, false, MessageStatus::delivered),
             Message(QStringLiteral("msg_2_minha"), me, conv, QStringLiteral("minha"), sentAt, true, MessageStatus::sent)});
  OtherAccount requester;
  requestFrom(requester, Json::array());

  // Nothing here waits, so that every change falls while the grant is on its way.
  QCoro::Task<void> approval = service->pairing().approveDevicePairing();
  ASSERT_FALSE(events.contains(QStringLiteral("pair_done")));
  QCoro::Task<std::optional<Group>> making =
      service->groupsPart().createGroup(QStringLiteral("Turma"), {member.account()}, std::nullopt);
  service->messaging().markMessagesAsRead(conv);
  QCoro::Task<void> muting = service->notifications().setConversationMuted(conv, true);
  service->addressBook().togglePinConversation(conv);
  service->requests().blockAccount(blocked.account());
  service->addressBook().addContact(added.account(), QStringLiteral("Novo"), added.account(),
                                    {.deviceListJson = added.signedList->encode()});
  QCoro::Task<void> naming = service->persistence().updateMyProfile(QStringLiteral("Outro nome"), std::nullopt);
  ASSERT_TRUE(service->protocol()._onSecurePacket(
      QStringLiteral("mailbox"), peer.seal(Json{{"type", "ack"}, {"message_id", "msg_2_minha"}, {"status", "read"}},
                                           service->deviceKeys->x25519PublicHex)));
  const Json mutedBySibling = Json{{"type", "sync"}, {"what", "conversation_mute"},
                                   {"conv", toUtf8(mutedThere.account())}, {"muted", true}};
  ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"),
                                                  fromMyDevice(sibling, *service->myDeviceList, mutedBySibling)));
  ASSERT_FALSE(events.contains(QStringLiteral("pair_done")));
  await(std::move(approval));
  await(std::move(muting));
  await(std::move(naming));
  const std::optional<Group> made = await(std::move(making));
  ASSERT_TRUE(made);
  ASSERT_TRUE(service->myDeviceList->list().byId(requester.device.deviceId));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  std::vector<OpenedPacket> packets = inbox(requester.device);
  ASSERT_TRUE(std::any_of(packets.begin(), packets.end(),
                          [](const OpenedPacket& p) { return p.p.value("type", std::string()) == "pair_grant"; }));

  // The device holds what the grant carried.
  const Json digest = Json{{"type", "sync"}, {"what", "digest"},
                           {"convs", Json{{toUtf8(conv), Json::array({"msg_1_dele", "msg_2_minha"})}}}};
  ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"),
                                                  fromMyDevice(requester.device, *service->myDeviceList, digest)));
  auto sync = [&](const char* what, const std::function<bool(const Json&)>& matches) {
    return std::any_of(packets.begin(), packets.end(), [&](const OpenedPacket& p) {
      return p.p.value("type", std::string()) == "sync" && p.p.value("what", std::string()) == what && matches(p.p);
    });
  };
  auto statusAfterDigest = [&] {
    for (const OpenedPacket& p : packets) {
      if (p.p.value("type", std::string()) != "sync_history") continue;
      for (const Json& m : p.p["messages"].value(toUtf8(conv), Json::array())) {
        if (m.value("id", std::string()) == "msg_2_minha") return m.value("status", std::string());
      }
    }
    return std::string();
  };
  auto invited = [&] {
    return std::any_of(packets.begin(), packets.end(), [&](const OpenedPacket& p) {
      return p.p.value("type", std::string()) == "group_invite" &&
             p.p["payload"].value("group_id", std::string()) == toUtf8(made->id);
    });
  };
  const std::string c = toUtf8(conv);
  std::map<std::string, std::function<bool()>> expected = {
      {"read", [&] { return sync("read", [&](const Json& j) { return j.value("conv", std::string()) == c &&
                                                                        j["ids"] == Json::array({"msg_1_dele"}); }); }},
      {"mute", [&] { return sync("conversation_mute", [&](const Json& j) { return j.value("conv", std::string()) == c &&
                                                                                  j.value("muted", false); }); }},
      {"mute passed on", [&] { return sync("conversation_mute", [&](const Json& j) {
         return j.value("conv", std::string()) == toUtf8(mutedThere.account()); }); }},
      {"pin", [&] { return sync("conversation_pin", [&](const Json& j) { return j.value("conv", std::string()) == c &&
                                                                                j.value("pinned", false); }); }},
      {"block", [&] { return sync("block", [&](const Json& j) {
         return j.value("account", std::string()) == toUtf8(blocked.account()) && j.value("blocked", false); }); }},
      {"contact", [&] { return sync("contact_upsert", [&](const Json& j) {
         return j["contact"].value("peerId", std::string()) == toUtf8(added.account()); }); }},
      {"profile", [&] { return sync("profile", [&](const Json& j) { return j.value("username", std::string()) == "Outro nome"; }); }},
      {"receipt", [&] { return statusAfterDigest() == "read"; }},
      {"group", [&] { return invited(); }},
  };
  auto missing = [&] {
    std::string names;
    for (const auto& [name, holds] : expected) {
      if (!holds()) names += (names.empty() ? "" : ", ") + name;
    }
    return names;
  };
  waitUntil([&] {
    for (OpenedPacket& packet : inbox(requester.device)) packets.push_back(std::move(packet));
    return missing().empty();
  }, std::chrono::seconds(20));
  EXPECT_EQ(missing(), "");
}

// The account's device writes to the new one with the prekey bundle its pair request carried,
// before any later packet of the new device could bring another: those first packets must open
// after the adoption, when the sender may have restarted and cannot send them again.
TEST_F(GrantTest, APacketSealedForTheBundleOfTheRequestOpensAfterTheAdoption) {
  OtherAccount account;
  OtherAccount peer;
  const QString token = QString(32, QLatin1Char('7'));
  account.list = account.list.withDevice(deviceOf(*service->deviceKeys, "Novo"));
  account.resign();
  const QString x = service->deviceKeys->x25519PublicHex;
  const Json requested = *service->ratchetManager->myBundle();
  service->pairing().pendingJoin = PendingJoin{account.account(), token};
  const Json grant = Json{{"type", "pair_grant"}, {"token", toUtf8(token)},
                          {"account_seed", toUtf8(account.identity.secretSeedHex)},
                          {"profile", Json{{"username", "Conta"}, {"avatar", nullptr}, {"ts", 1}}},
                          {"contacts", Json::array()}, {"groups", Json::array()}};
  ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), account.seal(grant, x)));
  ASSERT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("join_ok")); }));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));

  InMemoryRatchetStore store;
  RatchetManager first(BrindamelFFI::instance(), store, account.device.seedHex, account.device.x25519PublicHex,
                       account.device.x25519SecretHex);
  await(first.load());
  first.observeBundle(x, service->deviceKeys->deviceId, requested);
  const QString id = QStringLiteral("msg_1_primeira");
  const Json payload = Json{{"message_id", toUtf8(id)}, {"text", "oi"}, {"timestamp", now()}};
  const std::optional<Json> wrapped = await(first.wrap(
      x, Json{{"type", "sent_copy"}, {"to", toUtf8(peer.account())}, {"payload", payload.dump()}}));
  ASSERT_TRUE(wrapped.has_value());
  const QString envelope = SecureEnvelope::seal(BrindamelFFI::instance(), account.account(), account.device,
                                                *account.signedList, *wrapped, x, first.myBundle())
                               .value_or(QString());
  ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), envelope));
  EXPECT_TRUE(waitUntil([&] {
    const auto conversation = service->conversationsByKey.constFind(peer.account());
    return conversation != service->conversationsByKey.cend() &&
           std::any_of(conversation->messages.begin(), conversation->messages.end(), [&](const Message& m) { return m.id == id; });
  }, std::chrono::seconds(20))) << "the copy sealed for the requested bundle did not open";
}

// ---------------------------------------------------------------------------------------------
// Sync between my devices

class SyncTest : public DevicesTest {
 protected:
  void SetUp() override {
    DevicesTest::SetUp();
    adopt(service->myDeviceList->list().withDevice(deviceOf(sibling, "Irmão")));
  }
  // Hands `packet` to the service as one from my other device and waits for its handling.
  void fromSibling(const Json& packet) {
    ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"),
                                                    fromMyDevice(sibling, *service->myDeviceList, packet)));
    ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  }
  const Message& messageOf(const QString& conv, const QString& id) {
    const auto& list = service->conversationsByKey[conv].messages;
    return *std::find_if(list.begin(), list.end(), [&](const Message& m) { return m.id == id; });
  }
  DeviceKeys sibling = newDevice();
};

TEST_F(SyncTest, KindsFromMyOtherDevice) {
  const QString conv = OtherAccount().account();
  const QString id = conv + QStringLiteral("-0");
  auto sync = [](const char* what, Json fields) {
    Json packet = Json{{"type", "sync"}, {"what", what}};
    for (auto it = fields.begin(); it != fields.end(); ++it) packet[it.key()] = it.value();
    return packet;
  };
  const std::string big(2000000, 'x');
  const std::string small(1000, 'y');
  struct Case {
    const char* name;
    Json packet;
    std::function<bool(SyncTest&)> applied;  // true when the packet's change is visible
    bool expected;
  };
  auto readState = [=, this](SyncTest&) { return messageOf(conv, id).status == MessageStatus::read; };
  auto muted = [=, this](SyncTest&) { return service->mutedConversations.contains(conv); };
  auto pinned = [=, this](SyncTest&) { return service->conversationsByKey[conv].isPinned; };
  auto media = [=, this](SyncTest&) { return messageOf(conv, id).mediaBytes.has_value(); };
  auto named = [this](const char* name) { return [=, this](SyncTest&) { return service->username == QString::fromUtf8(name); }; };
  const std::vector<Case> cases = {
      {"read with ids not a list", sync("read", {{"conv", toUtf8(conv)}, {"ids", toUtf8(id)}}), readState, false},
      {"read", sync("read", {{"conv", toUtf8(conv)}, {"ids", {toUtf8(id)}}}), readState, true},
      {"mute without the flag", sync("conversation_mute", {{"conv", toUtf8(conv)}}), muted, false},
      {"mute with a text flag", sync("conversation_mute", {{"conv", toUtf8(conv)}, {"muted", "true"}}), muted, false},
      {"mute", sync("conversation_mute", {{"conv", toUtf8(conv)}, {"muted", true}}), muted, true},
      {"pin with a number", sync("conversation_pin", {{"conv", toUtf8(conv)}, {"pinned", 1}}), pinned, false},
      {"pin", sync("conversation_pin", {{"conv", toUtf8(conv)}, {"pinned", true}}), pinned, true},
      {"media of 2,000,000 bytes", sync("media_blob", {{"conv", toUtf8(conv)}, {"id", toUtf8(id)}, {"media_b64", QByteArray::fromStdString(big).toBase64().toStdString()}}), media, false},
      {"media that is not base64", sync("media_blob", {{"conv", toUtf8(conv)}, {"id", toUtf8(id)}, {"media_b64", "@@@"}}), media, false},
      {"media", sync("media_blob", {{"conv", toUtf8(conv)}, {"id", toUtf8(id)}, {"media_b64", QByteArray::fromStdString(small).toBase64().toStdString()}}), media, true},
      {"profile with an older time", sync("profile", {{"username", "Antigo"}, {"ts", 1}}), named("Antigo"), false},
      {"profile with the same time", sync("profile", {{"username", "Igual"}, {"ts", 5000}}), named("Igual"), true},
      {"profile with a mistyped name", sync("profile", {{"username", 7}, {"ts", 9000}}), named("7"), false},
      {"an unknown kind", sync("nothing", {{"conv", toUtf8(conv)}}), [](SyncTest&) { return false; }, false},
  };
  fill(conv, 1);
  service->profileTs = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fromSibling(c.packet);
    EXPECT_EQ(c.applied(*this), c.expected);
  }
}

TEST_F(SyncTest, TheDigestAndItsAnswer) {
  // My conversation of saved messages holds only its introduction: the digest leaves it out.
  service->conversationsByKey.remove(QStringLiteral("saved_messages"));
  service->persistence()._initSavedMessages();
  const QString conv = OtherAccount().account();
  fill(conv, 3);
  service->sync().sendSyncDigestToMyDevices();
  const std::vector<OpenedPacket> sent = inbox(sibling);
  ASSERT_EQ(countOf(sent, "sync"), 1);
  const Json convs = sent.front().p["convs"];
  EXPECT_FALSE(convs.contains("saved_messages"));
  EXPECT_EQ(convs[toUtf8(conv)].size(), 3u);

  // An empty digest from the sibling: the newest 80 of each conversation come back, 100 a packet.
  service->conversationsByKey.clear();
  for (int i = 0; i < 3; ++i) fill(OtherAccount().account(), 90);
  fill(OtherAccount().account(), 10);
  fromSibling(Json{{"type", "sync"}, {"what", "digest"}, {"convs", Json::object()}});
  std::vector<int> sizes;
  for (const OpenedPacket& packet : inbox(sibling)) {
    if (packet.p.value("type", std::string()) != "sync_history") continue;
    int count = 0;
    for (auto& [key, list] : packet.p["messages"].items()) count += int(list.size());
    sizes.push_back(count);
  }
  EXPECT_EQ(sizes, (std::vector<int>{100, 100, 50}));
}

// A group message whose members' copies are still being queued reaches my other device as
// pending at most, in a history answer, and its own copy only once they are queued: shown there
// as sent, a restart in between would bring it back from there as sent with no copy left for
// the members (service seed 1473489361).
TEST_F(SyncTest, AGroupMessageReachesMyOtherDeviceAsSentOnlyOnceItsCopiesAreQueued) {
  OtherAccount member;
  addKnownContact(member, QStringLiteral("B"));
  const std::optional<Group> made =
      await(service->groupsPart().createGroup(QStringLiteral("Turma"), {member.account()}, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  inbox(sibling);  // empties the mailbox
  const QString id = service->groupsPart().sendGroupMessage(made->id, QStringLiteral("ainda na fila"));
  ASSERT_FALSE(id.isEmpty());
  fromSibling(Json{{"type", "sync"}, {"what", "digest"}, {"convs", Json::object()}});

  int copies = 0;
  std::vector<std::string> statuses;  // of the message, as history answers carried it
  const std::function<void(const Json&)> look = [&](const Json& value) {
    if (value.is_object() && value.value("id", std::string()) == id.toStdString() && value.contains("status")) {
      statuses.push_back(value.value("status", std::string()));
    }
    if (value.is_structured()) {
      for (const Json& inner : value) look(inner);
    }
  };
  ASSERT_TRUE(waitUntil([&] {
    for (const OpenedPacket& packet : inbox(sibling)) {
      const std::string type = packet.p.value("type", std::string());
      if (type == "group_message") ++copies;
      if (type == "sync_history") look(packet.p);
    }
    return copies > 0;
  }, std::chrono::seconds(60)));
  for (const std::string& status : statuses) EXPECT_EQ(status, "pending") << "handed on as sent before its copies were queued";
  EXPECT_EQ(copies, 1);
}

// A member's own departure from `group`, signed by it as its first ordered change there.
Json departureOf(const OtherAccount& member, const Group& group) {
  GroupAction action;
  action.action = QStringLiteral("leave_group");
  action.groupId = group.id;
  action.actorPubkey = member.account();
  action.actorPublicId = member.account();
  action.targetPubkey = member.account();
  action.epoch = group.epoch;
  action.order = 1;
  action.signature = *BrindamelFFI::instance().signMessage(member.identity.secretSeedHex, action.canonicalData());
  return Json{{"type", "group_action"}, {"payload", action.toJson()}};
}

// A change another account sealed for my devices as it knew them reaches a device linked since
// through this one, and is judged there by its actor's signature (service seed
// 328652674669375704: a device linked while the changes making its account an admin travelled
// refused every later change of the account).
TEST_F(SyncTest, GroupChangesFromOtherAccountsAreMirroredToMyOtherDevices) {
  OtherAccount leaving, mirrored, stranger;
  addKnownContact(leaving, QStringLiteral("L"));
  addKnownContact(mirrored, QStringLiteral("M"));
  const std::optional<Group> made = await(service->groupsPart().createGroup(
      QStringLiteral("Turma"), {leaving.account(), mirrored.account()}, std::nullopt));
  ASSERT_TRUE(made);
  inbox(sibling);  // empties the mailbox
  auto members = [&] { return service->groupsById.value(made->id).memberPubkeys; };

  const Json direct = departureOf(leaving, *made);
  ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"),
                                                  leaving.seal(direct, service->deviceKeys->x25519PublicHex)));
  ASSERT_TRUE(waitUntil([&] { return !members().contains(leaving.account()); }));
  const std::vector<OpenedPacket> sent = inbox(sibling);
  const auto mirror = std::find_if(sent.begin(), sent.end(), [](const OpenedPacket& p) {
    return p.p.value("type", std::string()) == "group_mirror";
  });
  ASSERT_NE(mirror, sent.end());
  EXPECT_EQ(mirror->p["from"], toUtf8(leaving.account()));
  EXPECT_EQ(mirror->p["packet"], direct);

  // From my other device: only a mirror of a change, named by the account that signed it, counts.
  const Json departure = departureOf(mirrored, *made);
  auto mirrorOf = [](const OtherAccount& from, Json packet) {
    return Json{{"type", "group_mirror"}, {"from", toUtf8(from.account())}, {"packet", std::move(packet)}};
  };
  Json asInvitation = departure;
  asInvitation["type"] = "group_invite";
  struct Case {
    const char* name;
    Json packet;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"the change as my own", departure, false},
      {"a mirror naming another account", mirrorOf(stranger, departure), false},
      {"a mirror of something else", mirrorOf(mirrored, asInvitation), false},
      {"the mirror", mirrorOf(mirrored, departure), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fromSibling(c.packet);
    EXPECT_EQ(!members().contains(mirrored.account()), c.applied);
  }
}

// Only a change that passed the checks here, and is taken here anew, is sealed again for my
// other devices, and only so many per group: anyone could otherwise make me re-seal whatever it
// sends me to each of my devices.
TEST_F(SyncTest, OnlyChangesTakenHereAreMirroredAndWithinABound) {
  OtherAccount admin, member, stranger;
  addKnownContact(admin, QStringLiteral("A"));
  addKnownContact(member, QStringLiteral("M"));
  const std::optional<Group> made = await(
      service->groupsPart().createGroup(QStringLiteral("Turma"), {admin.account(), member.account()}, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_TRUE(await(service->groupsPart().promoteGroupAdmin(made->id, admin.account())));
  inbox(sibling);
  const QString x = service->deviceKeys->x25519PublicHex;
  const auto send = [&](const OtherAccount& from, const Json& packet) {
    service->protocol()._onSecurePacket(QStringLiteral("mailbox"), from.seal(packet, x));
    ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  };
  const auto rename = [&](const OtherAccount& actor, const QString& name) {
    GroupAction action;
    action.action = QStringLiteral("update_info");
    action.groupId = made->id;
    action.actorPubkey = actor.account();
    action.actorPublicId = actor.account();
    action.newName = name;
    action.epoch = made->epoch;
    action.signature = *BrindamelFFI::instance().signMessage(actor.identity.secretSeedHex, action.canonicalData());
    return Json{{"type", "group_action"}, {"payload", action.toJson()}};
  };
  Json forged = departureOf(member, *made);
  forged["payload"]["signature"] = toUtf8(*BrindamelFFI::instance().signMessage(
      admin.identity.secretSeedHex, GroupAction::fromJson(forged["payload"]).canonicalData()));
  Group elsewhere = *made;
  elsewhere.id = QString(64, QLatin1Char('e'));
  struct Case {
    const char* name;
    const OtherAccount& from;
    Json packet;
    int mirrored;
  };
  const std::vector<Case> cases = {
      {"a departure whose signature does not hold", member, forged, 0},
      {"another account's change", admin, departureOf(member, *made), 0},
      {"a stranger's change for a group I do not hold", stranger, departureOf(stranger, elsewhere), 0},
      {"a rename by a member who is no admin", member, rename(member, QStringLiteral("Outra")), 0},
      {"a member's departure", member, departureOf(member, *made), 1},
      {"the same departure again", member, departureOf(member, *made), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.from, c.packet);
    EXPECT_EQ(countOf(inbox(sibling), "group_mirror"), c.mirrored);
  }
  for (int i = 0; i < BrindamelServiceGroups::kMirroredChanges + 3; ++i) send(admin, rename(admin, QStringLiteral("Nome %1").arg(i)));
  EXPECT_EQ(service->groupsById.value(made->id).name, QStringLiteral("Nome %1").arg(BrindamelServiceGroups::kMirroredChanges + 2));
  // The member's departure above took one of the group's share.
  EXPECT_EQ(countOf(inbox(sibling), "group_mirror"), BrindamelServiceGroups::kMirroredChanges - 1);
}

// A device just linked asks my other devices for every group it took with the grant; they answer
// with their copy, or, where my account was removed since, with the admin's signed removal.
TEST_F(SyncTest, MyOtherDevicesAnswerForTheirGroupsEvenOnceIWasRemoved) {
  // A group the member made, to which it invited me: its creator may remove me.
  OtherAccount member;
  addKnownContact(member, QStringLiteral("B"));
  const QString me = service->accountKey();
  const QString salt = QStringLiteral("1").rightJustified(32, QLatin1Char('0'));
  const QString groupId = GroupCreation::groupIdFor(member.account(), salt);
  Json invitation = Json{{"group_id", toUtf8(groupId)}, {"name", "Turma"}, {"creator_pubkey", toUtf8(member.account())},
                         {"admin_pubkeys", Json::array({toUtf8(member.account())})},
                         {"member_pubkeys", Json::array({toUtf8(member.account()), toUtf8(me)})}, {"epoch", 1},
                         {"group_key", toUtf8(BrindamelServiceGroups::_generateRandomHexKey(32))}};
  GroupCreation::addToInvite(invitation, {salt, *BrindamelFFI::instance().signMessage(
                                                    member.identity.secretSeedHex, GroupCreation::signedText(groupId, member.account()))});
  service->groupsPart()._handleGroupInviteReceived(member.account(), invitation);
  ASSERT_TRUE(service->groupsById.contains(groupId));
  inbox(sibling);
  service->groupsPart().requestGroupsFromMyDevices();
  EXPECT_EQ(countOf(inbox(sibling), "group_sync_request"), 1);

  const Json request = Json{{"type", "group_sync_request"}, {"group_id", toUtf8(groupId)}};
  fromSibling(request);
  EXPECT_EQ(countOf(inbox(sibling), "group_invite"), 1);

  GroupAction kick;
  kick.action = QStringLiteral("kick_member");
  kick.groupId = groupId;
  kick.actorPubkey = member.account();
  kick.targetPubkey = me;
  kick.epoch = 2;  // the epoch it opens
  kick.order = 1;
  kick.newKeys = std::map<QString, QString>{};
  kick.newKeyDigest = groupKeyDigest(BrindamelServiceGroups::_generateRandomHexKey(32));
  kick.signature = *BrindamelFFI::instance().signMessage(member.identity.secretSeedHex, kick.canonicalData());
  service->groupsPart()._handleGroupActionReceived(member.account(), kick.toJson(), std::nullopt);
  ASSERT_TRUE(service->groupsById.value(groupId).isKicked);
  inbox(sibling);

  fromSibling(request);
  const std::vector<OpenedPacket> answer = inbox(sibling);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer.front().p["type"], "group_mirror");
  EXPECT_EQ(answer.front().p["from"], toUtf8(member.account()));
  EXPECT_EQ(answer.front().p["packet"]["payload"], kick.toJson());
}

// An invitation for a group I hold is a whole copy meant for this device, sealed for my devices
// as its sender knew them: one that blocked my account takes no word of a device linked since
// (service seed 974898877367958560: a's second device kept a member that an admin's invitation
// of a showed removed). The signed changes it brings that are new here go on to my other devices
// as their signers' changes, once.
TEST_F(SyncTest, ChangesAnInvitationBringsAreMirroredToMyOtherDevices) {
  OtherAccount creator, leaver;
  addKnownContact(creator, QStringLiteral("C"));
  const QString me = service->accountKey();
  const QString salt = QStringLiteral("2").rightJustified(32, QLatin1Char('0'));
  const QString groupId = GroupCreation::groupIdFor(creator.account(), salt);
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QStringList members = {creator.account(), me, leaver.account()};
  Json invitation = Json{{"group_id", toUtf8(groupId)}, {"name", "Turma"}, {"creator_pubkey", toUtf8(creator.account())},
                         {"admin_pubkeys", Json::array({toUtf8(creator.account())})},
                         {"member_pubkeys", Json::array({toUtf8(creator.account()), toUtf8(me), toUtf8(leaver.account())})},
                         {"epoch", 1}, {"group_key", toUtf8(key)}};
  GroupCreation::addToInvite(invitation, {salt, *BrindamelFFI::instance().signMessage(
                                                    creator.identity.secretSeedHex, GroupCreation::signedText(groupId, creator.account()))});
  service->groupsPart()._handleGroupInviteReceived(creator.account(), invitation);
  ASSERT_TRUE(service->groupsById.value(groupId).isMember(leaver.account()));
  inbox(sibling);

  const Json departure = departureOf(leaver, service->groupsById.value(groupId));
  GroupMembership carried = GroupMembership::fromRecord(members, {creator.account()}, key, 1, GroupMembership::recordStamp(1));
  ASSERT_TRUE(carried.add(*GroupChange::from(GroupAction::fromJson(departure["payload"]))));
  Json again = invitation;
  GroupCreation::addMembership(again, carried, creator.account(), std::nullopt);
  for (const int mirrored : {1, 0}) {
    service->groupsPart()._handleGroupInviteReceived(creator.account(), again);
    EXPECT_FALSE(service->groupsById.value(groupId).isMember(leaver.account()));
    const std::vector<OpenedPacket> sent = inbox(sibling);
    ASSERT_EQ(countOf(sent, "group_mirror"), mirrored);
    if (mirrored == 0) continue;
    const auto mirror = std::find_if(sent.begin(), sent.end(), [](const OpenedPacket& p) {
      return p.p.value("type", std::string()) == "group_mirror";
    });
    EXPECT_EQ(mirror->p["from"], toUtf8(leaver.account()));
    EXPECT_EQ(mirror->p["packet"]["type"], "group_action");
    EXPECT_EQ(mirror->p["packet"]["payload"]["signature"], departure["payload"]["signature"]);
  }
}

// A peer's edit or deletion sealed for my devices as an older list showed them never reached a
// device of mine linked since: the device that took it passes it on, named as the peer's, and my
// other device applies it to the peer's message as if it had come straight from the peer.
TEST_F(SyncTest, APeersChangeSealedForAnOlderListOfMyDevicesIsPassedOnToThem) {
  OtherAccount peer;
  addKnownContact(peer, QStringLiteral("B"));
  const QString conv = peer.account();
  fill(conv, 5);
  inbox(sibling);
  const qint64 version = service->myDeviceList->list().v;
  const QString x = service->deviceKeys->x25519PublicHex;
  auto id = [&](int i) { return conv + QStringLiteral("-") + QString::number(i); };
  auto edit = [&](int i) { return Json{{"type", "chat_edit"}, {"message_id", toUtf8(id(i))}, {"text", "novo"}}; };
  auto deletion = [&](int i) { return Json{{"type", "chat_delete"}, {"message_ids", Json::array({toUtf8(id(i))})}}; };
  struct Case {
    const char* name;
    Json packet;
    std::optional<qint64> rlv;
    const char* passedOn;  // the sync kind my other device is sent, or none
  };
  const std::vector<Case> cases = {
      {"an edit sealed for every device I have", edit(0), version, nullptr},
      {"an edit sealed for an older list", edit(1), version - 1, "message_edit"},
      {"an edit naming no list", edit(2), std::nullopt, "message_edit"},
      {"a deletion sealed for an older list", deletion(3), version - 1, "message_delete_everyone"},
      {"the same deletion again: nothing to take", deletion(3), version - 1, nullptr},
      {"an edit of a message not here yet, held for it", edit(9), version - 1, "message_edit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json packet = c.packet;
    if (c.rlv) packet["rlv"] = *c.rlv;
    ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), peer.seal(packet, x)));
    ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
    std::vector<OpenedPacket> sent = inbox(sibling);
    if (!c.passedOn) {
      EXPECT_EQ(countOf(sent, "sync"), 0);
      continue;
    }
    ASSERT_EQ(countOf(sent, "sync"), 1);
    const Json& sync = sent.front().p;
    EXPECT_EQ(sync.value("what", std::string()), c.passedOn);
    EXPECT_EQ(sync.value("from", std::string()), toUtf8(conv));
    EXPECT_EQ(sync.value("conv", std::string()), toUtf8(conv));
  }
  EXPECT_EQ(messageOf(conv, id(1)).content, QStringLiteral("novo"));
  EXPECT_TRUE(messageOf(conv, id(3)).isDeleted);

  // My own edit and deletion name the version of the peer's list they were sealed by.
  const Message mine(QStringLiteral("meu"), service->accountKey(), conv, QStringLiteral("oi"), fromMillis(now()), true,
                     MessageStatus::sent);
  service->persistence()._addLoadedMessages(conv, {mine});
  await(service->messaging().editMessage(conv, mine.id, QStringLiteral("editada")));
  await(service->messaging().deleteMessagesForEveryone(conv, {mine.id}));
  std::vector<OpenedPacket> atPeer;
  ASSERT_TRUE(waitUntil([&] {
    for (OpenedPacket& packet : inbox(peer.device)) atPeer.push_back(std::move(packet));
    return countOf(atPeer, "chat_edit") + countOf(atPeer, "chat_delete") >= 2;
  }));
  for (const OpenedPacket& packet : atPeer) {
    EXPECT_EQ(packet.p.value("rlv", qint64(-1)), peer.signedList->list().v) << packet.p.value("type", std::string());
  }
  inbox(sibling);  // my own changes' syncs

  // At my other device: what names the peer is the peer's change; without a name it would be
  // mine, and the peer's message is not mine to change.
  OtherAccount writer;
  addKnownContact(writer, QStringLiteral("C"));
  const QString other = writer.account();
  fill(other, 3);
  auto sync = [&](const char* what, Json fields, bool named) {
    Json packet = Json{{"type", "sync"}, {"what", what}, {"conv", toUtf8(other)}};
    if (named) packet["from"] = toUtf8(other);
    for (auto it = fields.begin(); it != fields.end(); ++it) packet[it.key()] = it.value();
    return packet;
  };
  const QString first = other + QStringLiteral("-0");
  const QString second = other + QStringLiteral("-1");
  fromSibling(sync("message_edit", Json{{"id", toUtf8(first)}, {"text", "como meu"}}, false));
  EXPECT_EQ(messageOf(other, first).content, QStringLiteral("m0"));
  fromSibling(sync("message_edit", Json{{"id", toUtf8(first)}, {"text", "repassado"}}, true));
  EXPECT_EQ(messageOf(other, first).content, QStringLiteral("repassado"));
  EXPECT_TRUE(messageOf(other, first).isEdited);
  fromSibling(sync("message_delete_everyone", Json{{"ids", Json::array({toUtf8(second)})}}, true));
  EXPECT_TRUE(messageOf(other, second).isDeleted);
  EXPECT_EQ(countOf(inbox(sibling), "sync"), 0) << "what my other device passed on goes no further";
}

// A message of mine still pending when the program stopped may never have reached my other
// device: its copy goes again once the message itself does.
TEST_F(SyncTest, AMessageSentAgainAfterAStopCarriesMyOtherDevicesCopy) {
  OtherAccount peer;
  addKnownContact(peer, QStringLiteral("B"));
  const QString conv = peer.account();
  const Message pending(QStringLiteral("pendente"), service->accountKey(), conv, QStringLiteral("oi"), fromMillis(now()),
                        true, MessageStatus::pending);
  service->persistence()._addLoadedMessages(conv, {pending});
  inbox(sibling);
  await(service->protocol()._resendPendingMessage(conv, pending.id));
  EXPECT_EQ(messageOf(conv, pending.id).status, MessageStatus::sent);
  std::vector<OpenedPacket> copies;
  ASSERT_TRUE(waitUntil([&] {
    for (OpenedPacket& packet : inbox(sibling)) copies.push_back(std::move(packet));
    return countOf(copies, "sent_copy") > 0;
  }));
  ASSERT_EQ(countOf(copies, "sent_copy"), 1);
  EXPECT_EQ(copies.front().p.value("to", std::string()), toUtf8(conv));
  const std::optional<Json> payload = parseStrictJson(copies.front().p.value("payload", std::string()));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->value("message_id", std::string()), "pendente");
}

// A message of mine left pending by a stop whose peer's relay then keeps it waiting (the peer's
// copies sit in the outbox, and it stays pending): my other device gets its copy all the same,
// at once, and not only once the peer has the message.
TEST_F(SyncTest, AMessageStillWaitingForItsPeerAfterAStopCarriesMyOtherDevicesCopy) {
  OtherAccount peer;
  // A relay that is not there.
  peer.list.d[0].r = {RelayRef(QStringLiteral("http://127.0.0.1:9"))};
  peer.resign();
  addKnownContact(peer, QStringLiteral("B"));
  const QString conv = peer.account();
  const Message pending(QStringLiteral("parada"), service->accountKey(), conv, QStringLiteral("oi"), fromMillis(now()),
                        true, MessageStatus::pending);
  service->persistence()._addLoadedMessages(conv, {pending});
  inbox(sibling);
  ASSERT_TRUE(service->outbox);
  ASSERT_FALSE(service->outbox->holds(peer.device.deviceId));
  // As a start does.
  service->protocol()._resendStrandedMessages();
  std::vector<OpenedPacket> copies;
  ASSERT_TRUE(waitUntil([&] {
    for (OpenedPacket& packet : inbox(sibling)) copies.push_back(std::move(packet));
    return countOf(copies, "sent_copy") > 0;
  }));
  ASSERT_EQ(countOf(copies, "sent_copy"), 1);
  const auto copy = std::find_if(copies.begin(), copies.end(),
                                 [](const OpenedPacket& p) { return p.p.value("type", std::string()) == "sent_copy"; });
  EXPECT_EQ(copy->p.value("to", std::string()), toUtf8(conv));
  const std::optional<Json> payload = parseStrictJson(copy->p.value("payload", std::string()));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->value("message_id", std::string()), "parada");
  // The message itself still waits for the peer's relay.
  EXPECT_TRUE(service->outbox->holds(peer.device.deviceId));
  EXPECT_EQ(messageOf(conv, pending.id).status, MessageStatus::pending);
}

// My other device's copy of my message is in the outbox before the message leaves for the peer:
// a stop that leaves the message pending with the peer's copies queued (the relays were down),
// which the next start only flushes, would otherwise leave my other device without it for good
// (service seed 12117476503991221051).
TEST_F(SyncTest, MyOtherDevicesCopyIsAtRestBeforeMyMessageLeaves) {
  // The peer's relay is not there, so its copy is queued at once; my other device's relay takes
  // a deposit and never answers: its copy is in the outbox only if it was put there first.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  const RelayRef silentRelay(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
  adopt(service->myDeviceList->list().withDevice(deviceOf(sibling, "Irmão", silentRelay)));
  OtherAccount peer;
  peer.list.d[0].r = {RelayRef(QStringLiteral("http://127.0.0.1:9"))};
  peer.resign();
  addKnownContact(peer, QStringLiteral("B"));
  ASSERT_TRUE(service->outbox);
  const QString id = service->messaging().sendMessage(peer.account(), QStringLiteral("oi"), std::nullopt, std::nullopt,
                                                      std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(id.isEmpty());
  bool copyFirst = true;
  ASSERT_TRUE(waitUntil([&] {
    const bool atPeer = service->outbox->holds(peer.device.deviceId);
    if (atPeer && !service->outbox->holds(sibling.deviceId)) copyFirst = false;
    return atPeer;
  }));
  EXPECT_TRUE(copyFirst);
  EXPECT_EQ(messageOf(peer.account(), id).status, MessageStatus::pending);
  // The deposit still waiting at the silent relay ends when its connection drops.
  while (QTcpSocket* socket = silent.nextPendingConnection()) socket->abort();
}

// My edit or deletion can reach my other device before the copy of my message does (the copy
// waited for a fresh session there): it waits for that copy even when I have blocked the one I
// wrote to, or my other device would show the old text for good (service seed 596921784).
TEST_F(SyncTest, MyChangeThatOvertakesMyMessageWaitsForItAlsoToABlockedContact) {
  for (const bool blocked : {false, true}) {
    OtherAccount peer;
    addKnownContact(peer, QStringLiteral("B"));
    const QString conv = peer.account();
    if (blocked) service->requests().blockAccount(conv);
    ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
    ASSERT_EQ(service->blocked.contains(conv), blocked);
    const QString edited = QStringLiteral("editada-") + QString::number(blocked);
    const QString deleted = QStringLiteral("apagada-") + QString::number(blocked);
    fromSibling(Json{{"type", "sync"}, {"what", "message_edit"}, {"conv", toUtf8(conv)}, {"id", toUtf8(edited)},
                     {"text", "depois"}});
    fromSibling(Json{{"type", "sync"}, {"what", "message_delete_everyone"}, {"conv", toUtf8(conv)},
                     {"ids", Json::array({toUtf8(deleted)})}});
    for (const QString& id : {edited, deleted}) {
      const Json payload = Json{{"timestamp", now()}, {"message_id", toUtf8(id)}, {"text", "antes"}};
      fromSibling(Json{{"type", "sent_copy"}, {"to", toUtf8(conv)}, {"payload", toJsonText(payload).toStdString()}});
    }
    SCOPED_TRACE(blocked ? "blocked" : "a contact");
    ASSERT_TRUE(waitUntil([&] {
      const auto& list = service->conversationsByKey[conv].messages;
      return std::count_if(list.begin(), list.end(), [&](const Message& m) { return m.id == edited || m.id == deleted; }) == 2;
    }));
    EXPECT_TRUE(messageOf(conv, edited).isMine);
    EXPECT_EQ(messageOf(conv, edited).content, QStringLiteral("depois"));
    EXPECT_TRUE(messageOf(conv, edited).isEdited);
    EXPECT_TRUE(messageOf(conv, deleted).isDeleted);
  }
}

TEST_F(SyncTest, LargeMediaIsMirroredWithoutItsBytesThroughRelays) {
  const QString from = OtherAccount().account();
  const QByteArray media(20000, 'z');
  const Json payload = Json{{"id", "m1"}, {"text", "oi"}, {"media_b64", media.toBase64().toStdString()}};
  service->sync()._mirrorIncomingToMyDevices(from, fromUtf8(payload.dump()), media);
  const std::vector<OpenedPacket> sent = inbox(sibling);
  // The full copy goes only over the direct path, which is off here.
  ASSERT_EQ(countOf(sent, "chat_mirror"), 1);
  const std::optional<Json> mirrored = parseStrictJson(sent.front().p.value("payload", std::string()));
  ASSERT_TRUE(mirrored);
  EXPECT_FALSE(mirrored->contains("media_b64"));
  EXPECT_TRUE(mirrored->value("has_media", false));

  // With a single device nothing is mirrored.
  adopt(service->myDeviceList->list().withoutDevice(sibling.deviceId));
  service->sync()._mirrorIncomingToMyDevices(from, QStringLiteral("{}"), std::nullopt);
  EXPECT_EQ(countOf(inbox(sibling), "chat_mirror"), 0);
}

TEST_F(SyncTest, HistoryOlderThanATombstoneOrOfAnUnknownGroupIsDropped) {
  const QString conv = OtherAccount().account();
  auto entry = [&](const char* id, qint64 ts) {
    Message m(QString::fromUtf8(id), conv, service->accountKey(), QStringLiteral("t"), fromMillis(ts), false,
              MessageStatus::delivered);
    return AccountBackup::messageToJson(m, false);
  };
  service->deletedConversations.insert(conv, 5000);
  fromSibling(Json{{"type", "sync_history"},
                   {"messages", Json{{toUtf8(conv), Json::array({entry("old", 4000), entry("new", 6000), Json("bad")})},
                                     {"group_unknown", Json::array({entry("g", 6000)})}}}});
  ASSERT_TRUE(service->conversationsByKey.contains(conv));
  EXPECT_EQ(service->conversationsByKey[conv].messages.size(), 1u);
  EXPECT_FALSE(service->conversationsByKey.contains(QStringLiteral("group_unknown")));
}

// A message my other device sends in its history may hold a status this device never saw (a
// receipt that reached only the devices listed then): the status moves forward, never back.
TEST_F(SyncTest, HistoryMovesAHeldStatusForwardNeverBack) {
  const QString conv = OtherAccount().account();
  const QString me = service->accountKey();
  const TimePoint at = fromMillis(now() - 1000);
  struct Case {
    const char* id;
    bool mine;
    MessageStatus held;
    MessageStatus told;
    MessageStatus after;
  };
  const std::vector<Case> cases = {
      {"minha_lida", true, MessageStatus::sent, MessageStatus::read, MessageStatus::read},
      {"minha_entregue", true, MessageStatus::pending, MessageStatus::delivered, MessageStatus::delivered},
      {"minha_nao_volta", true, MessageStatus::delivered, MessageStatus::pending, MessageStatus::delivered},
      {"dele_lida", false, MessageStatus::delivered, MessageStatus::read, MessageStatus::read},
  };
  std::vector<Message> held;
  Json told = Json::array();
  for (const Case& c : cases) {
    const QString id = QString::fromUtf8(c.id);
    held.emplace_back(id, c.mine ? me : conv, c.mine ? conv : me, QStringLiteral("t"), at, c.mine, c.held);
    told.push_back(AccountBackup::messageToJson(Message(id, c.mine ? me : conv, c.mine ? conv : me, QStringLiteral("t"),
                                                        at, c.mine, c.told), false));
  }
  service->persistence()._addLoadedMessages(conv, held);
  fromSibling(Json{{"type", "sync_history"}, {"messages", Json{{toUtf8(conv), told}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(messageOf(conv, QString::fromUtf8(c.id)).status, c.after);
  }
  EXPECT_EQ(service->conversationsByKey[conv].messages.size(), cases.size());
}

// An edit or a deletion may reach this device before the message it changes, and the message may
// then come in my other device's history rather than as a chat: it takes the change all the same,
// the peer's for the peer's message and mine, passed on by my other device, for mine.
TEST_F(SyncTest, HistoryTakesTheChangesThatCameBeforeItsMessages) {
  OtherAccount peer;
  addKnownContact(peer, QStringLiteral("Par"));
  const QString conv = peer.account();
  const QString me = service->accountKey();
  const QString x = service->deviceKeys->x25519PublicHex;
  ASSERT_TRUE(service->protocol()._onSecurePacket(
      QStringLiteral("mailbox"), peer.seal(Json{{"type", "chat_edit"}, {"message_id", "dele_editada"}, {"text", "depois"}}, x)));
  ASSERT_TRUE(service->protocol()._onSecurePacket(
      QStringLiteral("mailbox"), peer.seal(Json{{"type", "chat_delete"}, {"message_ids", Json::array({"dele_apagada"})}}, x)));
  fromSibling(Json{{"type", "sync"}, {"what", "message_edit"}, {"conv", toUtf8(conv)}, {"id", "minha_editada"}, {"text", "depois"}});
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));

  const TimePoint at = fromMillis(now() - 1000);
  auto entry = [&](const char* id, bool mine) {
    return AccountBackup::messageToJson(Message(QString::fromUtf8(id), mine ? me : conv, mine ? conv : me,
                                                QStringLiteral("antes"), at, mine, MessageStatus::delivered), false);
  };
  fromSibling(Json{{"type", "sync_history"},
                   {"messages", Json{{toUtf8(conv), Json::array({entry("dele_editada", false), entry("dele_apagada", false),
                                                                 entry("minha_editada", true)})}}}});
  EXPECT_EQ(messageOf(conv, QStringLiteral("dele_editada")).content, QStringLiteral("depois"));
  EXPECT_TRUE(messageOf(conv, QStringLiteral("dele_apagada")).isDeleted);
  EXPECT_EQ(messageOf(conv, QStringLiteral("minha_editada")).content, QStringLiteral("depois"));
}

// ---------------------------------------------------------------------------------------------
// Backup

TEST_F(DevicesTest, BackupExportAndImport) {
  BrindamelServicePersistence& p = service->persistence();
  const QString me = service->accountKey();
  const QString conv = OtherAccount().account();
  fill(conv, 2);
  fill(conv, 1, MessageOptions{.isViewOnce = true});
  service->conversationsByKey[conv].messages.back().id = QStringLiteral("vo");
  fill(conv, 1, MessageOptions{.expiresInSeconds = 30});
  service->conversationsByKey[conv].messages.back().id = QStringLiteral("short");
  const AccountBackup exported = AccountBackup::open(service->bridge, await(p.exportAccountBackup(true)), me,
                                                     service->identity->secretSeedHex);
  ASSERT_EQ(exported.messages.count(conv), 1u);
  EXPECT_EQ(exported.messages.at(conv).size(), 2u);

  // A backup made elsewhere: a contact, my own account, a group at epoch 4, and a newer list.
  OtherAccount known;
  Contact knownContact = Contact::withKey(known.account());
  knownContact.deviceListJson = known.signedList->encode();
  service->contactsByKey.insert(known.account(), knownContact);
  const qint64 v5 = known.list.v;
  known.list.v = v5 + 1;
  known.resign();
  Group group;
  group.id = QStringLiteral("g1");
  group.name = QStringLiteral("Grupo");
  group.groupKeyHex = QString(64, QLatin1Char('1'));
  group.epoch = 3;
  service->groupsById.insert(group.id, group);

  AccountBackup backup;
  OtherAccount fresh;
  backup.contacts = {Contact::withKey(fresh.account()), Contact::withKey(me)};
  Contact newer = Contact::withKey(known.account());
  newer.deviceListJson = known.signedList->encode();
  newer.nickname = QStringLiteral("não muda");
  backup.contacts.push_back(newer);
  Group at4 = group;
  at4.epoch = 4;
  at4.name = QStringLiteral("Época 4");
  backup.groups = {at4};
  backup.profile = Json{{"username", "Do backup"}};
  backup.messages[conv] = {Message(QStringLiteral("b1"), conv, me, QStringLiteral("antiga"), fromMillis(1000), false,
                                   MessageStatus::delivered)};
  const QByteArray file = backup.seal(service->bridge, me, service->identity->secretSeedHex);

  service->username = QStringLiteral("Usuário");
  BackupImportSummary first = await(p.importAccountBackup(file));
  EXPECT_EQ(first.contactsAdded, 1);
  EXPECT_EQ(first.groupsAdded, 0);
  EXPECT_EQ(first.messagesAdded, 1);
  EXPECT_FALSE(service->contactsByKey.contains(me));
  EXPECT_EQ(service->groupsById[QStringLiteral("g1")].epoch, 4);
  EXPECT_EQ(service->protocol()._deviceListOf(known.account())->list().v, v5 + 1);
  EXPECT_FALSE(service->contactsByKey[known.account()].nickname.has_value());
  EXPECT_EQ(service->username, QStringLiteral("Do backup"));
  EXPECT_EQ(service->conversationsByKey[conv].messages.front().id, QStringLiteral("b1"));

  // Again: nothing new; an epoch of 3 or a forged list replace nothing; my own name stays.
  at4.epoch = 3;
  at4.name = QStringLiteral("Época 3");
  backup.groups = {at4};
  Contact forged = newer;
  Json forgedList = parseStrictJson(toUtf8(known.signedList->encode())).value();
  known.list.v = v5 + 10;
  known.resign();
  forgedList["l"] = parseStrictJson(toUtf8(known.signedList->encode())).value()["l"];
  forged.deviceListJson = fromUtf8(forgedList.dump());
  backup.contacts = {forged};
  backup.profile = Json{{"username", "Outro nome"}};
  const BackupImportSummary second = await(p.importAccountBackup(backup.seal(service->bridge, me, service->identity->secretSeedHex)));
  EXPECT_EQ(second.contactsAdded, 0);
  EXPECT_EQ(second.groupsAdded, 0);
  EXPECT_EQ(second.messagesAdded, 0);
  EXPECT_EQ(service->groupsById[QStringLiteral("g1")].name, QStringLiteral("Época 4"));
  EXPECT_EQ(service->protocol()._deviceListOf(known.account())->list().v, v5 + 1);
  EXPECT_EQ(service->username, QStringLiteral("Do backup"));
}

}  // namespace
}  // namespace brindamel::testing
