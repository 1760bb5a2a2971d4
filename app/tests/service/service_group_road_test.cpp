// The way group copies leave: to members who are not contacts, with the relays switched off and
// on again, and across a restart.
#include "service_fixture.h"

#include "core/strict_json.h"
#include "models/group_action.h"
#include "network/relay_outbox.h"
#include "protocol/group_creation.h"

#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_group_directory.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/opened_packet_store.h"

namespace brindamel::testing {
namespace {

class GroupRoadTest : public ServiceTest {
 protected:
  void SetUp() override {
    // The process-wide vault, made now, cannot take over from this test's vault at a restart.
    (void)KeyVaultService::instance();
    ServiceTest::SetUp();
  }

  void addContact(const OtherAccount& other) {
    ContactAddOptions options;
    options.deviceListJson = other.signedList->encode();
    service->addressBook().addContact(other.account(), QStringLiteral("Contato"), other.account(), options);
  }

  // Counts, per packet type, what reached `device` so far; taken from the relay.
  void collect(const DeviceKeys& device, std::map<std::string, int>& counts) {
    for (const OpenedPacket& packet : inbox(device)) ++counts[packet.p.value("type", std::string())];
  }

  BrindamelServiceGroupDirectory& directory() { return service->protocol().groupDirectory(); }
};

// I made a group with a contact and with someone who is not my contact: the copies for the
// latter wait, at rest, for its list, also across a restart. A list that does not verify
// against the member's own key changes nothing; the real one sends them.
TEST_F(GroupRoadTest, CopiesForAMemberWithoutAListWaitForIt) {
  OtherAccount contact, stranger;
  startService();
  addContact(contact);
  const std::optional<Group> made = await(
      service->groupsPart().createGroup(QStringLiteral("Turma"), {contact.account(), stranger.account()}, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_FALSE(service->groupsPart().sendGroupMessage(made->id, QStringLiteral("oi")).isEmpty());
  ASSERT_TRUE(waitUntil([&] { return directory().waitingCopiesForTesting() == 2; }))
      << "the invitation and the message";
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  stopService();

  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  ASSERT_TRUE(waitUntil([&] { return directory().waitingCopiesForTesting() == 2; })) << "kept at rest";

  Json forged = stranger.signedList->toJson();
  std::string signature = forged["s"];
  signature[0] = signature[0] == 'a' ? 'b' : 'a';
  forged["s"] = signature;
  OtherAccount impostor;
  const std::vector<std::pair<const char*, Json>> refused = {
      {"a signature that does not hold", forged},
      {"another account's list", impostor.signedList->toJson()},
  };
  for (const auto& [name, list] : refused) {
    directory().absorb(contact.account(), made->id, Json{{"member_devices", Json{{toUtf8(stranger.account()), list}}}});
    EXPECT_FALSE(service->deviceListCache.contains(stranger.account())) << name;
    EXPECT_EQ(directory().waitingCopiesForTesting(), 2) << name;
  }
  // Only a member hands lists on.
  directory().absorb(impostor.account(), made->id,
                     Json{{"member_devices", Json{{toUtf8(stranger.account()), stranger.signedList->toJson()}}}});
  EXPECT_FALSE(service->deviceListCache.contains(stranger.account()));

  directory().absorb(contact.account(), made->id,
                     Json{{"member_devices", Json{{toUtf8(stranger.account()), stranger.signedList->toJson()}}},
                          {"member_names", Json{{toUtf8(stranger.account()), "Carla\nda Silva"}}}});
  EXPECT_TRUE(service->deviceListCache.contains(stranger.account()));
  // A name is only the member's own word: the contact's for the stranger is not taken.
  EXPECT_EQ(directory().nameOf(made->id, stranger.account()), std::nullopt);
  std::map<std::string, int> counts;
  EXPECT_TRUE(waitUntil([&] {
    collect(stranger.device, counts);
    return counts["group_invite"] == 1 && counts["group_message"] == 1;
  })) << counts["group_invite"] << " " << counts["group_message"];
  EXPECT_EQ(directory().waitingCopiesForTesting(), 0);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  EXPECT_TRUE(await(service->ratchetStore->readAllWithPrefix(BrindamelServiceGroupDirectory::kWaitingPrefix)).isEmpty());
}

// Copies whose list came while the outbox could hold none of them keep waiting, at rest, and
// leave once the outbox has made room.
TEST_F(GroupRoadTest, CopiesTheOutboxRefusesWhenTheListComesKeepWaiting) {
  OtherAccount contact, stranger;
  startService();
  addContact(contact);
  const std::optional<Group> made = await(
      service->groupsPart().createGroup(QStringLiteral("Turma"), {contact.account(), stranger.account()}, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_FALSE(service->groupsPart().sendGroupMessage(made->id, QStringLiteral("oi")).isEmpty());
  ASSERT_TRUE(waitUntil([&] { return directory().waitingCopiesForTesting() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  // Full of group changes, which are never pushed out, for a device that takes none of them.
  service->relay().updateMailboxSettings(false);
  for (int i = 0; i < RelayOutbox::kMaxItems; ++i) {
    await(service->outbox->enqueue(QStringLiteral("alguém"), QStringLiteral("aparelho"), QStringLiteral("x"),
                                   QStringLiteral("e"), std::nullopt, 3600, /*dueNow=*/false, /*keep=*/true));
  }

  directory().absorb(contact.account(), made->id,
                     Json{{"member_devices", Json{{toUtf8(stranger.account()), stranger.signedList->toJson()}}}});
  ASSERT_TRUE(service->deviceListCache.contains(stranger.account()));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  EXPECT_EQ(directory().waitingCopiesForTesting(), 2);
  EXPECT_EQ(await(service->ratchetStore->readAllWithPrefix(BrindamelServiceGroupDirectory::kWaitingPrefix)).size(), 2);
  EXPECT_FALSE(service->outbox->holds(stranger.device.deviceId));

  await(service->outbox->clear());
  service->relay().updateMailboxSettings(true);
  std::map<std::string, int> counts;
  EXPECT_TRUE(waitUntil([&] {
    collect(stranger.device, counts);
    return counts["group_invite"] == 1 && counts["group_message"] == 1;
  })) << counts["group_invite"] << " " << counts["group_message"];
  EXPECT_EQ(directory().waitingCopiesForTesting(), 0);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  EXPECT_TRUE(await(service->ratchetStore->readAllWithPrefix(BrindamelServiceGroupDirectory::kWaitingPrefix)).isEmpty());
}

// An invitation I hand on carries the lists I hold and the names members give themselves, not
// the nicknames I gave them.
TEST_F(GroupRoadTest, InvitationsCarryTheMembersListsAndNames) {
  OtherAccount b, c;
  startService();
  addContact(b);
  addContact(c);
  service->contactsByKey[c.account()].profileName = QStringLiteral("Carla");
  service->contactsByKey[c.account()].nickname = QStringLiteral("prima");
  const std::optional<Group> made =
      await(service->groupsPart().createGroup(QStringLiteral("Turma"), {b.account(), c.account()}, std::nullopt));
  ASSERT_TRUE(made);
  std::optional<Json> invitation;
  ASSERT_TRUE(waitUntil([&] {
    for (const OpenedPacket& packet : inbox(b.device)) {
      if (packet.p.value("type", std::string()) == "group_invite") invitation = packet.p["payload"];
    }
    return invitation.has_value();
  }));
  const Json& devices = (*invitation)["member_devices"];
  for (const QString& account : {service->accountKey(), b.account(), c.account()}) {
    ASSERT_TRUE(devices.contains(toUtf8(account)));
    EXPECT_TRUE(SignedDeviceList::verify(service->bridge, devices[toUtf8(account)], account));
  }
  EXPECT_EQ((*invitation)["member_names"][toUtf8(c.account())], "Carla");
  EXPECT_EQ((*invitation)["member_names"][toUtf8(service->accountKey())], toUtf8(service->username));
}

// Group messages and changes made while the relays are switched off leave once they are on again.
TEST_F(GroupRoadTest, GroupCopiesMadeWithTheRelaysOffLeaveWhenTheyComeBack) {
  OtherAccount b, c;
  startService();
  addContact(b);
  addContact(c);
  const std::optional<Group> made =
      await(service->groupsPart().createGroup(QStringLiteral("Turma"), {b.account(), c.account()}, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_TRUE(waitUntil([&] { return service->outbox->isEmpty(); }));
  inbox(b.device);

  service->relay().updateMailboxSettings(false);
  ASSERT_FALSE(service->groupsPart().sendGroupMessage(made->id, QStringLiteral("sem relay")).isEmpty());
  ASSERT_TRUE(await(service->groupsPart().updateGroupInfo(made->id, QStringLiteral("Nova"), std::nullopt)));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  EXPECT_TRUE(service->outbox->holds(b.device.deviceId));

  service->relay().updateMailboxSettings(true);
  std::map<std::string, int> counts;
  EXPECT_TRUE(waitUntil([&] {
    collect(b.device, counts);
    return counts["group_message"] == 1 && counts["group_action"] == 1;
  })) << counts["group_message"] << " " << counts["group_action"];
}

// The first key change after a restart keeps the earlier keys stored before it.
TEST_F(GroupRoadTest, AKeyChangeAfterARestartKeepsTheEarlierKeys) {
  OtherAccount b, c, d;
  startService();
  for (const OtherAccount* other : {&b, &c, &d}) addContact(*other);
  const std::optional<Group> made = await(service->groupsPart().createGroup(
      QStringLiteral("Turma"), {b.account(), c.account(), d.account()}, std::nullopt));
  ASSERT_TRUE(made);
  const QString first = made->groupKeyHex;
  ASSERT_TRUE(await(service->groupsPart().kickGroupMember(made->id, d.account())));
  const QString second = service->groupsById[made->id].groupKeyHex;
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  stopService();

  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  ASSERT_TRUE(await(service->groupsPart().kickGroupMember(made->id, c.account())));
  const QString storeKey = QStringLiteral("group_previous_keys_v1:") + made->id;
  const Json expected = Json::array({toUtf8(second), toUtf8(first)});
  std::optional<QString> stored;
  EXPECT_TRUE(waitUntil([&] {
    stored = await(service->ratchetStore->read(storeKey));
    return stored && parseStrictJson(*stored) == expected;
  })) << stored.value_or(QString()).toStdString();
}

// A change of mine whose notices the outbox cannot take fails and is not applied here: applied
// here only, the members would never learn of it. Nothing refused comes back with a later change.
TEST_F(GroupRoadTest, AChangeThatCannotBeQueuedFailsAndIsNotApplied) {
  OtherAccount b, c, d;
  startService();
  for (const OtherAccount* other : {&b, &c, &d}) addContact(*other);
  const std::optional<Group> made =
      await(service->groupsPart().createGroup(QStringLiteral("Turma"), {b.account(), c.account()}, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  // Full of group changes, which are never pushed out, for a device that takes none of them.
  service->relay().updateMailboxSettings(false);
  for (int i = 0; i < RelayOutbox::kMaxItems; ++i) {
    await(service->outbox->enqueue(QStringLiteral("alguém"), QStringLiteral("aparelho"), QStringLiteral("x"),
                                   QStringLiteral("e"), std::nullopt, 3600, /*dueNow=*/false, /*keep=*/true));
  }
  const Group before = *service->groupsPart().getGroup(made->id);

  BrindamelServiceGroups& groups = service->groupsPart();
  EXPECT_FALSE(await(groups.updateGroupInfo(made->id, QStringLiteral("Outra"), std::nullopt)));
  EXPECT_FALSE(await(groups.addGroupMember(made->id, d.account())));
  EXPECT_FALSE(await(groups.promoteGroupAdmin(made->id, b.account())));
  EXPECT_FALSE(await(groups.kickGroupMember(made->id, c.account())));
  EXPECT_FALSE(await(groups.leaveGroup(made->id))) << "still a member: told so";
  EXPECT_FALSE(await(groups.createGroup(QStringLiteral("Outra"), {b.account()}, std::nullopt)));
  ASSERT_TRUE(groups.getGroup(made->id));
  const Group refused = *groups.getGroup(made->id);
  EXPECT_EQ(refused.name, before.name);
  EXPECT_EQ(refused.memberPubkeys, before.memberPubkeys);
  EXPECT_EQ(refused.adminPubkeys, before.adminPubkeys);
  EXPECT_EQ(refused.groupKeyHex, before.groupKeyHex);
  EXPECT_FALSE(refused.isKicked);
  EXPECT_EQ(service->groupsById.size(), 1);
  EXPECT_TRUE(await(service->ratchetStore->readAllWithPrefix(QStringLiteral("group_own_change_v1:"))).isEmpty())
      << "nothing left to be taken up at the next start";

  await(service->outbox->clear());
  ASSERT_TRUE(await(groups.addGroupMember(made->id, d.account())));
  const Group later = *groups.getGroup(made->id);
  EXPECT_EQ(later.memberPubkeys, before.memberPubkeys + QStringList{d.account()});
  EXPECT_EQ(later.adminPubkeys, before.adminPubkeys);
  EXPECT_EQ(later.groupKeyHex, before.groupKeyHex);
  EXPECT_FALSE(later.isKicked);
}

// A group `admin` made as its group number `n`, as its invitation to `members` reaches me.
Json invitation(const OtherAccount& admin, int n, const QStringList& members, const QString& key) {
  const QString salt = QString::number(n).rightJustified(32, QLatin1Char('0'));
  const QString id = GroupCreation::groupIdFor(admin.account(), salt);
  Json list = Json::array();
  for (const QString& member : members) list.push_back(toUtf8(member));
  Json payload = Json{{"group_id", toUtf8(id)}, {"name", "Turma"}, {"creator_pubkey", toUtf8(admin.account())},
                      {"admin_pubkeys", Json::array({toUtf8(admin.account())})}, {"member_pubkeys", list},
                      {"epoch", 1}, {"group_key", toUtf8(key)}};
  GroupCreation::addToInvite(payload, {salt, *BrindamelFFI::instance().signMessage(
                                                 admin.identity.secretSeedHex, GroupCreation::signedText(id, admin.account()))});
  return payload;
}

// A group message of `from`, sealed under `key`.
Json groupMessage(const QString& groupId, const QString& key, const QString& from, const QString& messageId) {
  const Json inner = Json{{"message_id", toUtf8(messageId)}, {"group_id", toUtf8(groupId)}, {"sender_pubkey", toUtf8(from)},
                          {"text", "oi"}};
  return Json{{"group_id", toUtf8(groupId)},
              {"envelope", toUtf8(*BrindamelFFI::instance().encryptSymmetric(key, fromUtf8(inner.dump())))}};
}

class GroupWaitingRoomTest : public GroupRoadTest {
 protected:
  void SetUp() override {
    GroupRoadTest::SetUp();
    startService();
    addContact(admin);
    for (int n = 1; n <= 3; ++n) {
      const Json payload = invitation(admin, n, {admin.account(), service->accountKey(), member.account()},
                                      BrindamelServiceGroups::_generateRandomHexKey(32));
      service->groupsPart()._handleGroupInviteReceived(admin.account(), payload);
      ids.append(fromUtf8(payload["group_id"].get<std::string>()));
      ASSERT_TRUE(service->groupsById.contains(ids.back()));
    }
  }

  QMap<QString, QString> keptAtRest() {
    EXPECT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
    return await(service->ratchetStore->readAllWithPrefix(BrindamelServiceGroupDirectory::kEarlyMessagePrefix));
  }

  bool shows(const QString& groupId, const QString& messageId) {
    const auto& messages = service->conversationsByKey[QStringLiteral("group_") + groupId].messages;
    return std::any_of(messages.begin(), messages.end(), [&](const Message& m) { return m.id == messageId; });
  }

  OtherAccount admin, member, outsider;
  QStringList ids;
};

// A message sealed under a key still on its way waits at rest: it is read once the key comes,
// also after a restart in between.
TEST_F(GroupWaitingRoomTest, AMessageWaitingForItsKeyOutlivesARestart) {
  const QString next = BrindamelServiceGroups::_generateRandomHexKey(32);
  service->groupsPart()._handleGroupMessageReceived(member.account(),
                                                    groupMessage(ids[0], next, member.account(), QStringLiteral("cedo")));
  EXPECT_EQ(keptAtRest().size(), 1);
  stopService();
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));

  GroupAction kick;
  kick.action = QStringLiteral("kick_member");
  kick.groupId = ids[0];
  kick.actorPubkey = admin.account();
  kick.targetPubkey = outsider.account();
  kick.epoch = 2;
  kick.newKeys = std::map<QString, QString>{};
  kick.signature = *BrindamelFFI::instance().signMessage(admin.identity.secretSeedHex, kick.canonicalData());
  service->groupsPart()._handleGroupActionReceived(admin.account(), kick.toJson(), next);
  EXPECT_TRUE(waitUntil([&] { return shows(ids[0], QStringLiteral("cedo")); }));
  EXPECT_TRUE(keptAtRest().isEmpty());
}

// Who fills the room of messages waiting for their key, and how much it holds: only members,
// within one byte budget over every group, the group heard of least recently giving way first.
TEST_F(GroupWaitingRoomTest, TheRoomOfMessagesWaitingForTheirKeyIsBounded) {
  const QString unknown = BrindamelServiceGroups::_generateRandomHexKey(32);
  service->groupsPart()._handleGroupMessageReceived(outsider.account(),
                                                    groupMessage(ids[0], unknown, outsider.account(), QStringLiteral("x")));
  EXPECT_TRUE(keptAtRest().isEmpty()) << "not a member";

  // Three fit; a fourth, to the first group again, pushes out the group heard of least recently
  // (the second), not the oldest message.
  const qsizetype third = BrindamelServiceGroups::kWaitingGroupBytes / 3 - 100;
  const auto large = [&](const QString& groupId) {
    return Json{{"group_id", toUtf8(groupId)}, {"envelope", std::string(size_t(third), 'A')}};
  };
  for (const QString& groupId : {ids[0], ids[1], ids[2], ids[0]}) {
    service->groupsPart()._handleGroupMessageReceived(member.account(), large(groupId));
  }
  QMap<QString, int> perGroup;
  for (const QString& value : keptAtRest()) ++perGroup[fromUtf8((*parseJsonObject(value))["p"]["group_id"].get<std::string>())];
  EXPECT_EQ(perGroup.value(ids[0]), 2);
  EXPECT_EQ(perGroup.value(ids[1]), 0);
  EXPECT_EQ(perGroup.value(ids[2]), 1);
}

}  // namespace
}  // namespace brindamel::testing
