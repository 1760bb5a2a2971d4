// A change of mine that a stop cut short after its notices were queued and before my own copy
// held it: the next start holds it here too, and tells it again only when its copies are no
// longer waiting to leave.
#include "service_fixture.h"

#include "core/strict_json.h"
#include "database/app_database.h"
#include "database/brindamel_repository.h"
#include "models/group_action.h"
#include "network/relay_outbox.h"
#include "protocol/group_creation.h"
#include "protocol/group_membership.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/opened_packet_store.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <map>

namespace brindamel::testing {
namespace {

const QString kOwnChanges = QStringLiteral("group_own_change_v1:");
const QString kMembership = QStringLiteral("group_membership_v2:");

// In the order of GroupStopTest::cases().
constexpr const char* kChanges[] = {"Addition", "Removal", "Promotion", "Rename", "Departure"};

std::string stopCaseName(const ::testing::TestParamInfo<std::tuple<int, bool>>& info) {
  return std::string(kChanges[std::get<0>(info.param)]) + (std::get<1>(info.param) ? "_ACopyLost" : "_EveryCopyQueued");
}

struct StopCase {
  // The change, made on a group of me, b and c, with d a contact outside it.
  std::function<QCoro::Task<bool>(BrindamelServiceGroups&, const QString&)> make;
  // Who is told, and by which packet.
  std::vector<std::pair<const OtherAccount*, std::string>> told;
  // Whether my copy holds it.
  std::function<bool(const Group&)> held;
  // The line my conversation shows for it.
  QString line;
};

// (the change, the member whose copies the stop lost before they were queued)
class GroupStopTest : public ServiceTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
 protected:
  void SetUp() override {
    // The process-wide vault, made now, cannot take over from this test's vault at the restart.
    (void)KeyVaultService::instance();
    ServiceTest::SetUp();
  }

  void addContact(const OtherAccount& other) {
    ContactAddOptions options;
    options.deviceListJson = other.signedList->encode();
    service->addressBook().addContact(other.account(), QStringLiteral("Contato"), other.account(), options);
  }

  std::vector<StopCase> cases() {
    return {
        {[this](BrindamelServiceGroups& g, const QString& id) { return g.addGroupMember(id, d.account()); },
         {{&d, "group_invite"}, {&b, "group_action"}, {&c, "group_action"}},
         [this](const Group& group) { return group.isMember(d.account()); },
         QStringLiteral("foi adicionado ao grupo.")},
        {[this](BrindamelServiceGroups& g, const QString& id) { return g.kickGroupMember(id, c.account()); },
         {{&b, "group_action"}, {&c, "group_action"}},
         [this](const Group& group) { return !group.isMember(c.account()) && group.groupKeyHex != firstKey; },
         QStringLiteral("Você removeu")},
        {[this](BrindamelServiceGroups& g, const QString& id) { return g.promoteGroupAdmin(id, b.account()); },
         {{&b, "group_action"}, {&c, "group_action"}},
         [this](const Group& group) { return group.isAdmin(b.account()); },
         QStringLiteral("foi promovido a administrador do grupo.")},
        {[](BrindamelServiceGroups& g, const QString& id) {
           return g.updateGroupInfo(id, QStringLiteral("Outra"), std::nullopt);
         },
         {{&b, "group_action"}, {&c, "group_action"}},
         [](const Group& group) { return group.name == QStringLiteral("Outra"); },
         QStringLiteral("Você alterou o nome do grupo para \"Outra\".")},
        {[](BrindamelServiceGroups& g, const QString& id) { return g.leaveGroup(id); },
         {{&b, "group_action"}, {&c, "group_action"}},
         [](const Group& group) { return group.isKicked; },
         QStringLiteral("Você saiu deste grupo.")},
    };
  }

  QMap<QString, QString> keptChanges() { return await(service->ratchetStore->readAllWithPrefix(kOwnChanges)); }

  OtherAccount b, c, d;
  QString firstKey;
};

TEST_P(GroupStopTest, AChangeQueuedBeforeAStopIsHeldHereAfterTheRestart) {
  const auto [which, lost] = GetParam();
  const StopCase change = cases().at(std::size_t(which));
  startService();
  for (const OtherAccount* other : {&b, &c, &d}) addContact(*other);
  const std::optional<Group> made =
      await(service->groupsPart().createGroup(QStringLiteral("Turma"), {b.account(), c.account()}, std::nullopt));
  ASSERT_TRUE(made);
  const QString id = made->id;
  firstKey = made->groupKeyHex;
  ASSERT_TRUE(waitUntil([&] { return service->outbox->isEmpty() && service->backgroundTasksForTesting() == 0; }));
  for (const OtherAccount* other : {&b, &c, &d}) inbox(other->device);
  relay->kill();  // the copies stay queued where the test can see them

  service->groupsPart().stopAfterQueueingForTesting(true);
  EXPECT_FALSE(await(change.make(service->groupsPart(), id)));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  ASSERT_FALSE(change.held(service->groupsById.value(id))) << "held here before the stop";
  for (const auto& [member, type] : change.told) {
    EXPECT_TRUE(service->outbox->holds(member->device.deviceId)) << "queued before the stop";
  }
  EXPECT_EQ(keptChanges().size(), 1) << "kept at rest until held here";
  if (lost) {
    // The stop fell before these reached the outbox.
    for (const OutboxItem& item : service->outbox->items()) {
      if (item.d == b.device.deviceId) await(service->outbox->remove(item.id));
    }
  }
  stopService();

  ASSERT_TRUE(relay->start());
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  std::map<const OtherAccount*, int> copies;
  std::optional<QString> rekeyedTo;
  auto collect = [&] {
    for (const auto& [member, type] : change.told) {
      for (const OpenedPacket& packet : inbox(member->device)) {
        if (packet.p.value("type", std::string()) != type) continue;
        ++copies[member];
        if (const Json* key = json::find(packet.p, "new_group_key")) rekeyedTo = fromUtf8(key->get<std::string>());
      }
    }
  };
  EXPECT_TRUE(waitUntil([&] {
    collect();
    const bool everyoneTold = std::all_of(change.told.cbegin(), change.told.cend(),
                                          [&](const auto& told) { return copies[told.first] > 0; });
    return everyoneTold && change.held(service->groupsById.value(id)) && service->outbox->isEmpty() &&
           service->backgroundTasksForTesting() == 0;
  }, std::chrono::seconds(60)));
  collect();
  const Group after = service->groupsById.value(id);
  EXPECT_TRUE(change.held(after)) << "my own copy holds it";
  for (const auto& [member, type] : change.told) {
    // Copies still queued are not sent twice; a lost one goes again.
    if (!lost || member == &b) {
      EXPECT_EQ(copies[member], 1) << member->account().toStdString();
    }
  }
  if (rekeyedTo) {
    EXPECT_EQ(rekeyedTo->toStdString(), after.groupKeyHex.toStdString()) << "the key the members were given is mine";
  }
  const std::vector<Message> messages = service->conversationsByKey.value(QStringLiteral("group_") + id).messages;
  EXPECT_TRUE(std::any_of(messages.cbegin(), messages.cend(),
                          [&](const Message& m) { return m.content.contains(change.line); }))
      << change.line.toStdString();
  EXPECT_TRUE(waitUntil([&] { return keptChanges().isEmpty(); })) << "dropped once held and queued";
}

INSTANTIATE_TEST_SUITE_P(Stops, GroupStopTest, ::testing::Combine(::testing::Range(0, 5), ::testing::Bool()),
                         stopCaseName);

// A quit or an account switch while a change of mine is under way: the stop ends the session
// after the change's notices were queued and before my own copy was saved. The change is kept at
// rest, and the next start holds it here.
class CleanStopTest : public GroupStopTest {};

TEST_F(CleanStopTest, AChangeUnderWayWhenTheSessionEndsIsHeldAfterTheRestart) {
  startService();
  for (const OtherAccount* other : {&b, &c, &d}) addContact(*other);
  const std::optional<Group> first =
      await(service->groupsPart().createGroup(QStringLiteral("Turma"), {b.account(), c.account()}, std::nullopt));
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitUntil([&] { return service->outbox->isEmpty() && service->backgroundTasksForTesting() == 0; }));
  relay->kill();  // the copies stay queued
  struct Case {
    const char* name;
    std::function<QCoro::Task<bool>(BrindamelServiceGroups&)> make;
    std::function<bool()> held;
  };
  const QString id = first->id;
  const std::vector<Case> cases = {
      {"a removal", [&](BrindamelServiceGroups& g) { return g.kickGroupMember(id, c.account()); },
       [&] {
         const Group group = service->groupsById.value(id);
         return !group.isMember(c.account()) && group.groupKeyHex != first->groupKeyHex;
       }},
      {"a new group",
       [&](BrindamelServiceGroups& g) -> QCoro::Task<bool> {
         QCoro::Task<std::optional<Group>> making = g.createGroup(QStringLiteral("Nova"), {d.account()}, std::nullopt);
         co_return (co_await std::move(making)).has_value();
       },
       [&] {
         return std::any_of(service->groupsById.cbegin(), service->groupsById.cend(), [&](const Group& group) {
           return group.name == QStringLiteral("Nova") && group.isMember(d.account()) && !group.isKicked;
         });
       }},
  };
  for (const Case& step : cases) {
    SCOPED_TRACE(step.name);
    QPromise<void> hold;
    hold.start();
    service->groupsPart().holdAfterQueueingForTesting(hold.future());
    const int held = service->groupsPart().heldAfterQueueingForTesting();
    QCoro::Task<bool> change = step.make(service->groupsPart());
    ASSERT_TRUE(waitUntil([&] { return service->groupsPart().heldAfterQueueingForTesting() > held; }));
    ASSERT_EQ(keptChanges().size(), 1);
    await(service->shutdown());
    hold.finish();
    await(std::move(change));
    EXPECT_EQ(keptChanges().size(), 1) << "dropped though my copy was never saved";
    service->dispose();
    service.reset();

    startService(/*withIdentity=*/false);
    ASSERT_TRUE(service->isReady);
    EXPECT_TRUE(waitUntil([&] { return step.held() && service->backgroundTasksForTesting() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return keptChanges().isEmpty(); })) << "dropped once held";
    int created = 0;
    for (const Conversation& conversation : service->conversationsByKey) {
      created += int(std::count_if(conversation.messages.cbegin(), conversation.messages.cend(), [](const Message& m) {
        return m.content == QStringLiteral("Você criou o grupo \"Nova\".");
      }));
    }
    EXPECT_EQ(created, step.name == std::string("a new group") ? 1 : 0);
  }
}

// A kill as the database sees it: once a transaction with a statement that names `after` (a
// table, or a stored key) has committed, nothing later reaches the disk.
struct KillSwitch {
  std::atomic<bool> on{false};
  std::atomic<bool> marked{false};
  std::atomic<bool> killed{false};
  std::string after;  // set while off
};
KillSwitch& killSwitch() {
  static KillSwitch k;
  return k;
}
int noticeStatement(unsigned, void*, void* statement, void*) {
  KillSwitch& k = killSwitch();
  if (!k.on || k.marked) return 0;
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql && std::strstr(sql, k.after.c_str())) k.marked = true;
  sqlite3_free(sql);
  return 0;
}
int refuseAfterTheMark(void*) {
  KillSwitch& k = killSwitch();
  if (!k.on) return 0;
  if (k.killed) return 1;  // rolled back
  if (k.marked) k.killed = true;
  return 0;
}

Json signedBy(const OtherAccount& actor, const Group& group, const QString& kind, const QString& target) {
  GroupAction action;
  action.action = kind;
  action.groupId = group.id;
  action.actorPubkey = actor.account();
  action.actorPublicId = actor.account();
  action.targetPubkey = target;
  action.epoch = group.epoch;
  action.order = 1;
  action.signature = *BrindamelFFI::instance().signMessage(actor.identity.secretSeedHex, action.canonicalData());
  return Json{{"type", "group_action"}, {"payload", action.toJson()}};
}

// The invitation to the first group `creator` made, with the creator's proof.
Json invitation(const OtherAccount& creator, const QStringList& members, const QString& key) {
  const QString salt = QString(32, QLatin1Char('0'));
  const QString id = GroupCreation::groupIdFor(creator.account(), salt);
  Json all = Json::array();
  for (const QString& member : members) all.push_back(toUtf8(member));
  Json payload = Json{{"group_id", toUtf8(id)}, {"name", "Turma"}, {"creator_pubkey", toUtf8(creator.account())},
                      {"admin_pubkeys", Json::array({toUtf8(creator.account())})}, {"member_pubkeys", all},
                      {"epoch", 1}, {"group_key", toUtf8(key)}};
  const QString signature =
      *BrindamelFFI::instance().signMessage(creator.identity.secretSeedHex, GroupCreation::signedText(id, creator.account()));
  GroupCreation::addToInvite(payload, {salt, signature});
  return Json{{"type", "group_invite"}, {"payload", payload}};
}

class KilledWhileHandlingTest : public ServiceTest {
 protected:
  void SetUp() override {
    (void)KeyVaultService::instance();
    ServiceTest::SetUp();
  }
  void TearDown() override {
    killSwitch().on = false;
    ServiceTest::TearDown();
  }
  void addContact(const OtherAccount& other) {
    ContactAddOptions options;
    options.deviceListJson = other.signedList->encode();
    service->addressBook().addContact(other.account(), QStringLiteral("Contato"), other.account(), options);
  }
  void armKillSwitch(const std::string& after) {
    KillSwitch& k = killSwitch();
    k.after = after;
    k.marked = false;
    k.killed = false;
    QFuture<void> installed = service->repository->database()->submit([](DatabaseQueries& q) {
      sqlite3_trace_v2(q.connection().handle(), SQLITE_TRACE_STMT, noticeStatement, nullptr);
      sqlite3_commit_hook(q.connection().handle(), refuseAfterTheMark, nullptr);
    });
    installed.waitForFinished();
    k.on = true;
  }
  void deliver(const OtherAccount& from, const QString& envelope) {
    const QString x = service->deviceKeys->x25519PublicHex;
    await(service->protocol()._handleRelayEnvelopes(
        relay->url(), {RelayEnvelope{QStringLiteral("e%1").arg(++envelopes), from.relayPayload(envelope, x)}}));
    ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  }
  std::optional<GroupRoster> storedRoster(const QString& groupId) {
    const std::optional<QString> text =
        await(service->ratchetStore->read(kMembership + groupId));
    const std::optional<Json> record = text ? parseJsonObject(*text) : std::nullopt;
    const Json* changes = record ? json::find(*record, "changes") : nullptr;
    const std::optional<GroupMembership> membership = changes ? GroupMembership::fromJson(*changes) : std::nullopt;
    return membership ? std::optional<GroupRoster>(membership->roster()) : std::nullopt;
  }

  int envelopes = 0;
};

// A kill right after an envelope's replay marker reached the disk: what the envelope changed is
// there too, so that the copy delivered again after the restart, taken for a replay, loses
// nothing.
TEST_F(KilledWhileHandlingTest, WhatAnEnvelopeChangedIsAtRestNoLaterThanItsReplayMarker) {
  OtherAccount b, c, d;
  startService();
  for (const OtherAccount* other : {&b, &c, &d}) addContact(*other);
  const std::optional<Group> made =
      await(service->groupsPart().createGroup(QStringLiteral("Turma"), {b.account(), c.account()}, std::nullopt));
  ASSERT_TRUE(made);
  const QString id = made->id;
  ASSERT_TRUE(waitUntil([&] { return service->outbox->isEmpty() && service->backgroundTasksForTesting() == 0; }));
  struct Case {
    const char* name;
    const OtherAccount* sender;
    Json packet;
    std::function<bool()> held;  // after the restart
  };
  // c left b's group before my invitation to it came: its departure waits for it.
  const Json invited = invitation(b, {b.account(), service->accountKey(), c.account()}, QString(64, QLatin1Char('a')));
  const QString invitedId = fromUtf8(invited["payload"]["group_id"].get<std::string>());
  Group invitedGroup;
  invitedGroup.id = invitedId;
  invitedGroup.epoch = 1;
  deliver(c, c.seal(signedBy(c, invitedGroup, QStringLiteral("leave_group"), c.account()),
                    service->deviceKeys->x25519PublicHex));
  ASSERT_EQ(service->groupsPart().earlyActionsForTesting().first, 1);
  const std::vector<Case> cases = {
      {"a member's departure", &b, signedBy(b, *made, QStringLiteral("leave_group"), b.account()),
       [&] {
         const std::optional<GroupRoster> roster = storedRoster(id);
         return roster && !roster->members.contains(b.account()) && roster->members.contains(c.account());
       }},
      {"an invitation, with the departure that came before it", &b, invited,
       [&] {
         const std::optional<GroupRoster> roster = storedRoster(invitedId);
         return roster && roster->members.contains(b.account()) && !roster->members.contains(c.account());
       }},
  };
  for (const Case& step : cases) {
    SCOPED_TRACE(step.name);
    const QString envelope = step.sender->seal(step.packet, service->deviceKeys->x25519PublicHex);
    armKillSwitch("seen_nonces_table");
    deliver(*step.sender, envelope);
    ASSERT_TRUE(killSwitch().killed) << "the marker was not stored";
    stopService();
    killSwitch().on = false;

    startService(/*withIdentity=*/false);
    ASSERT_TRUE(service->isReady);
    deliver(*step.sender, envelope);
    EXPECT_TRUE(step.held());
  }
}

// A kill right after the replay marker of an envelope whose change I pass on to a member its
// signer did not reach: the copy passed on is at rest already, as the change is, so that the
// envelope, taken for a replay after the restart, leaves nobody without it.
TEST_F(KilledWhileHandlingTest, AChangePassedOnIsAtRestNoLaterThanItsReplayMarker) {
  OtherAccount b, c, d;
  startService();
  for (const OtherAccount* other : {&b, &c}) addContact(*other);
  const std::optional<Group> made =
      await(service->groupsPart().createGroup(QStringLiteral("Turma"), {b.account(), c.account()}, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_TRUE(await(service->groupsPart().promoteGroupAdmin(made->id, b.account())));
  ASSERT_TRUE(waitUntil([&] { return service->outbox->isEmpty() && service->backgroundTasksForTesting() == 0; }));
  relay->kill();  // what is queued stays where the test sees it

  GroupAction addition;
  addition.action = QStringLiteral("add_member");
  addition.groupId = made->id;
  addition.actorPubkey = b.account();
  addition.actorPublicId = b.account();
  addition.targetPubkey = d.account();
  addition.epoch = made->epoch;
  addition.order = 5;  // after its promotion
  addition.signature = *BrindamelFFI::instance().signMessage(b.identity.secretSeedHex, addition.canonicalData());
  // b's copy did not know c: the addition is passed on to c from here.
  const Json packet = Json{{"type", "group_action"},
                           {"payload", addition.toJson()},
                           {"sent_to", Json::array({toUtf8(b.account()), toUtf8(service->accountKey())})}};
  armKillSwitch("seen_nonces_table");
  deliver(b, b.seal(packet, service->deviceKeys->x25519PublicHex));
  ASSERT_TRUE(killSwitch().killed) << "the marker was not stored";
  ASSERT_TRUE(service->groupsById.value(made->id).isMember(d.account()));
  ASSERT_TRUE(service->outbox->holds(c.device.deviceId)) << "not passed on";
  stopService();
  killSwitch().on = false;

  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  EXPECT_TRUE(waitUntil([&] { return service->outbox->holds(c.device.deviceId); }))
      << "the copy passed on was lost with the kill";
  EXPECT_TRUE(service->groupsById.value(made->id).isMember(d.account()));
}

// A kill while messages that came before their group are taken up: their stored copies go only
// once the messages are at rest, so that the next start shows each message, once.
TEST_F(KilledWhileHandlingTest, AMessageThatCameBeforeItsGroupOutlivesAKillWhileItIsTakenUp) {
  OtherAccount b, c;
  startService();
  addContact(b);
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const Json invited = invitation(b, {b.account(), service->accountKey(), c.account()}, key);
  const QString id = fromUtf8(invited["payload"]["group_id"].get<std::string>());
  const Json inner = Json{{"message_id", "cedo"}, {"group_id", toUtf8(id)}, {"sender_pubkey", toUtf8(b.account())},
                          {"text", "oi"}};
  const Json early = Json{{"group_id", toUtf8(id)},
                          {"envelope", toUtf8(*BrindamelFFI::instance().encryptSymmetric(key, fromUtf8(inner.dump())))}};
  service->groupsPart()._handleGroupMessageReceived(b.account(), early);
  ASSERT_EQ(service->groupsPart().messagesBeforeTheirGroupForTesting(), 1);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));

  // Cut off at the removal of the stored copy: whatever is saved after it is lost.
  armKillSwitch("DELETE FROM vault_key_value_table WHERE key = 'group_early_message_v1:");
  service->groupsPart()._handleGroupInviteReceived(b.account(), invited["payload"]);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  ASSERT_TRUE(killSwitch().killed) << "the stored copy was not removed";
  stopService();
  killSwitch().on = false;

  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  // Its save may have been cut off too: the invitation comes again, as the relay would hand it.
  service->groupsPart()._handleGroupInviteReceived(b.account(), invited["payload"]);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  const auto& messages = service->conversationsByKey[QStringLiteral("group_") + id].messages;
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const Message& m) { return m.id == QLatin1String("cedo"); }),
            1);
}

}  // namespace
}  // namespace brindamel::testing
