// Groups: which invitations are taken and which signed admin actions are applied; notices of
// deleted accounts.
#include "service_fixture.h"

#include "models/group_action.h"
#include "network/relay_outbox.h"
#include "protocol/account_deletion.h"
#include "protocol/group_creation.h"
#include "protocol/group_intake.h"
#include "protocol/group_membership.h"
#include "protocol/sealed_envelope.h"
#include "services/brindamel_service/brindamel_service_blobs.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_deletion.h"
#include "services/brindamel_service/brindamel_service_group_directory.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_persistence.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_relay.h"
#include "services/brindamel_service/brindamel_service_requests.h"
#include "services/brindamel_service/opened_packet_store.h"

namespace brindamel::testing {
namespace {

Json keys(const QStringList& list) {
  Json out = Json::array();
  for (const QString& key : list) out.push_back(toUtf8(key));
  return out;
}

// The id of the group number `n` that `creator` made, and the invitation to it with the creator's proof.
QString groupIdOf(const OtherAccount& creator, int n) {
  return GroupCreation::groupIdFor(creator.account(), QString::number(n).rightJustified(32, QLatin1Char('0')));
}

Json invite(const OtherAccount& creator, int n, const QStringList& admins, const QStringList& members, qint64 epoch,
            const QString& key) {
  const QString id = groupIdOf(creator, n);
  Json payload = Json{{"group_id", toUtf8(id)}, {"name", "Turma"}, {"creator_pubkey", toUtf8(creator.account())},
                      {"admin_pubkeys", keys(admins)}, {"member_pubkeys", keys(members)}, {"epoch", epoch},
                      {"group_key", toUtf8(key)}};
  const QString signature = *BrindamelFFI::instance().signMessage(
      creator.identity.secretSeedHex, GroupCreation::signedText(id, creator.account()));
  GroupCreation::addToInvite(payload, {QString::number(n).rightJustified(32, QLatin1Char('0')), signature});
  return payload;
}

// A signed action by `actor`; `order`: the actor's counter for the group, for changes that carry one.
Json signedAction(const OtherAccount& actor, const QString& groupId, const QString& kind, const QString& target,
                  qint64 epoch, bool kick = false, std::optional<qint64> order = std::nullopt,
                  std::optional<QString> newKey = std::nullopt) {
  GroupAction action;
  action.order = order;
  action.action = kind;
  action.groupId = groupId;
  action.actorPubkey = actor.account();
  action.actorPublicId = actor.account();
  action.targetPubkey = target;
  action.epoch = epoch;
  if (kick) action.newKeys = std::map<QString, QString>{};
  if (newKey) action.newKeyDigest = groupKeyDigest(*newKey);
  action.signature = *BrindamelFFI::instance().signMessage(actor.identity.secretSeedHex, action.canonicalData());
  return action.toJson();
}

class GroupsTest : public ServiceTest {
 protected:
  void addContact(const OtherAccount& other) {
    ContactAddOptions options;
    options.deviceListJson = other.signedList->encode();
    service->addressBook().addContact(other.account(), QStringLiteral("Contato"), other.account(), options);
  }
};

TEST_F(GroupsTest, InvitationsFollowThePolicy) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount friendly, stranger, blocked;
  addContact(friendly);
  addContact(blocked);
  service->requests().blockAccount(blocked.account());
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  struct Case {
    const char* name;
    const OtherAccount& sender;
    Json payload;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a contact who lists me", friendly, invite(friendly, 1, {friendly.account()}, {friendly.account(), me}, 1, key), true},
      {"a stranger", stranger, invite(stranger, 2, {stranger.account()}, {stranger.account(), me}, 1, key), false},
      {"a blocked contact", blocked, invite(blocked, 3, {blocked.account()}, {blocked.account(), me}, 1, key), false},
      {"no admin", friendly, invite(friendly, 4, {}, {friendly.account(), me}, 1, key), false},
      {"an admin who is no member", friendly, invite(friendly, 5, {stranger.account()}, {friendly.account(), me}, 1, key), false},
      {"without me", friendly, invite(friendly, 6, {friendly.account()}, {friendly.account()}, 1, key), false},
      {"a short key", friendly, invite(friendly, 7, {friendly.account()}, {friendly.account(), me}, 1, key.left(63)), false},
  };
  const auto id = [&](int n) { return groupIdOf(friendly, n); };
  for (const Case& c : cases) {
    groups._handleGroupInviteReceived(c.sender.account(), c.payload);
    const QString groupId = fromUtf8(c.payload["group_id"].get<std::string>());
    EXPECT_EQ(service->groupsById.contains(groupId), c.taken) << c.name;
    EXPECT_EQ(service->conversationsByKey.contains(QStringLiteral("group_") + groupId), c.taken) << c.name;
  }

  // A known group: the same epoch with another key is refused, a later epoch replaces it.
  const QString other = BrindamelServiceGroups::_generateRandomHexKey(32);
  groups._handleGroupInviteReceived(friendly.account(), invite(friendly, 1, {friendly.account()}, {friendly.account(), me}, 1, other));
  EXPECT_EQ(service->groupsById[id(1)].groupKeyHex, key);
  groups._handleGroupInviteReceived(friendly.account(), invite(friendly, 1, {friendly.account()}, {friendly.account(), me}, 3, other));
  EXPECT_EQ(service->groupsById[id(1)].groupKeyHex, other);
  EXPECT_EQ(service->groupsById[id(1)].epoch, 3);
}

TEST_F(GroupsTest, ActionsNeedTheirAdminAndSignature) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, member, outsider;
  addContact(admin);
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString id = groupIdOf(admin, 1);
  groups._handleGroupInviteReceived(admin.account(),
                                    invite(admin, 1, {admin.account()}, {admin.account(), me, member.account()}, 4, key));
  ASSERT_TRUE(service->groupsById.contains(id));

  Json forged = signedAction(admin, id, QStringLiteral("promote_admin"), member.account(), 4);
  forged["signature"] = std::string(128, '0');
  struct Case {
    const char* name;
    QString sender;
    Json action;
  };
  const std::vector<Case> refused = {
      {"actor is not the sender", member.account(), signedAction(admin, id, QStringLiteral("promote_admin"), member.account(), 4)},
      {"a bad signature", admin.account(), forged},
      {"a non-admin actor", outsider.account(), signedAction(outsider, id, QStringLiteral("promote_admin"), outsider.account(), 4)},
  };
  for (const Case& c : refused) {
    groups._handleGroupActionReceived(c.sender, c.action, std::nullopt);
    EXPECT_EQ(service->groupsById[id].adminPubkeys, QStringList{admin.account()}) << c.name;
  }

  // A removal: I take the new key and epoch; a late older removal keeps them; a copy without
  // a key only removes.
  const QString newKey = BrindamelServiceGroups::_generateRandomHexKey(32);
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), member.account(), 5, true), newKey);
  EXPECT_EQ(service->groupsById[id].groupKeyHex, newKey);
  EXPECT_EQ(service->groupsById[id].epoch, 5);
  EXPECT_FALSE(service->groupsById[id].isMember(member.account()));
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), outsider.account(), 3, true), key);
  EXPECT_EQ(service->groupsById[id].groupKeyHex, newKey) << "a late older removal";
  EXPECT_EQ(service->groupsById[id].epoch, 5);
  groups._handleGroupInviteReceived(admin.account(),
                                    invite(admin, 1, {admin.account()}, {admin.account(), me, member.account()}, 5, newKey));
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), member.account(), 6, true), std::nullopt);
  EXPECT_FALSE(service->groupsById[id].isMember(member.account()));
  EXPECT_EQ(service->groupsById[id].groupKeyHex, newKey);

  // The removal of me keeps the old key and marks the group.
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), me, 7, true), std::nullopt);
  EXPECT_TRUE(service->groupsById[id].isKicked);
  EXPECT_EQ(service->groupsById[id].groupKeyHex, newKey);
}

TEST_F(GroupsTest, MyOwnChanges) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  OtherAccount b, c;
  const std::optional<Group> made = await(groups.createGroup(QStringLiteral("Turma"), {b.account(), c.account(), b.account()}, std::nullopt));
  ASSERT_TRUE(made);
  const QString id = made->id;
  EXPECT_EQ(made->memberPubkeys, (QStringList{service->accountKey(), b.account(), c.account()}));
  EXPECT_TRUE(await(groups.addGroupMember(id, b.account()))) << "an existing member";
  EXPECT_FALSE(await(groups.promoteGroupAdmin(id, QString(64, QLatin1Char('9'))))) << "promoting a non-member";
  EXPECT_TRUE(await(groups.promoteGroupAdmin(id, b.account())));
  // A removal after a restart announces the stored epoch plus one.
  service->groupsById[id].epoch = 4;
  const QString before = service->groupsById[id].groupKeyHex;
  EXPECT_TRUE(await(groups.kickGroupMember(id, c.account())));
  EXPECT_EQ(service->groupsById[id].epoch, 5);
  EXPECT_NE(service->groupsById[id].groupKeyHex, before);
  EXPECT_TRUE(await(groups.updateGroupInfo(id, QStringLiteral("  Nova  "), std::nullopt)));
  EXPECT_EQ(service->conversationsByKey[QStringLiteral("group_") + id].name, QStringLiteral("Nova"));
  await(groups.leaveGroup(id));
  EXPECT_TRUE(service->groupsById[id].isKicked);
  EXPECT_FALSE(await(groups.addGroupMember(id, c.account()))) << "no longer an admin";
}

TEST_F(GroupsTest, AMemberAddedWithoutASignatureIsAddedNowhere) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  OtherAccount b, c;
  addContact(b);
  addContact(c);
  const std::optional<Group> made = await(groups.createGroup(QStringLiteral("Turma"), {b.account()}, std::nullopt));
  ASSERT_TRUE(made);
  inbox(b.device);
  inbox(c.device);
  const QString conversation = QStringLiteral("group_") + made->id;
  const auto shown = service->conversationsByKey[conversation].messages.size();

  // A seed the library refuses makes signing fail for real.
  const QString seed = service->identity->secretSeedHex;
  service->identity->secretSeedHex = QStringLiteral("zz");
  EXPECT_FALSE(await(groups.addGroupMember(made->id, c.account())));
  service->identity->secretSeedHex = seed;
  EXPECT_FALSE(service->groupsById[made->id].isMember(c.account()));
  EXPECT_EQ(service->conversationsByKey[conversation].messages.size(), shown);
  EXPECT_TRUE(inbox(b.device).empty());
  EXPECT_TRUE(inbox(c.device).empty());

  // With the signature the same call reaches both.
  EXPECT_TRUE(await(groups.addGroupMember(made->id, c.account())));
  EXPECT_EQ(inbox(c.device).size(), 1u);
  EXPECT_EQ(inbox(b.device).size(), 1u);
}

// Leaving a group I was already removed from tells no one: the members know, and a notice by
// my stale list would undo, at an admin who has just added me again, that addition.
TEST_F(GroupsTest, LeavingAGroupIWasRemovedFromSendsNothing) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, member;
  addContact(admin);
  addContact(member);
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString id = groupIdOf(admin, 1);
  groups._handleGroupInviteReceived(admin.account(),
                                    invite(admin, 1, {admin.account()}, {admin.account(), me, member.account()}, 1, key));
  ASSERT_TRUE(service->groupsById.contains(id));
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), me, 2, true),
                                    std::nullopt);
  ASSERT_TRUE(service->groupsById[id].isKicked);
  inbox(admin.device);
  inbox(member.device);

  await(groups.leaveGroup(id));
  EXPECT_TRUE(service->outbox->isEmpty());
  EXPECT_TRUE(inbox(admin.device).empty());
  EXPECT_TRUE(inbox(member.device).empty());
}

// Members' packets take different ways, so a signed change can reach me before the invitation
// that brings the group, or a copy handed on by another member can be older than a change the
// admin already sent. Changes for a group I do not hold yet are judged once it arrives, each
// against the epoch of what the invitation holds.
TEST_F(GroupsTest, ChangesThatOvertakeTheirInvitationAreAppliedAfterIt) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, member, newcomer, stranger;
  addContact(admin);
  addContact(member);
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  struct Case {
    const char* name;
    std::vector<Json> early;          // the admin's signed changes, before any invitation
    const OtherAccount& inviter;
    qint64 inviteEpoch;
    bool kicked;
    bool newcomerIn;
    bool adminBlocked = false;  // I blocked the admin: it cannot bring me in, yet its removal of me holds
    bool adminAStranger = false;  // the group's admin is no contact of mine
  };
  const int n = 1;
  const std::vector<Case> cases = {
      {"a member's older copy after my removal", {signedAction(admin, groupIdOf(admin, n), QStringLiteral("kick_member"), me, 3, true)},
       member, 1, true, false},
      {"an addition before its invitation", {signedAction(admin, groupIdOf(admin, n + 1), QStringLiteral("add_member"), newcomer.account(), 1)},
       admin, 1, false, true},
      {"a removal the invitation already follows",
       {signedAction(admin, groupIdOf(admin, n + 2), QStringLiteral("kick_member"), me, 2, true)}, admin, 2, false, false},
      {"an addition older than the invitation",
       {signedAction(admin, groupIdOf(admin, n + 3), QStringLiteral("add_member"), newcomer.account(), 1)}, admin, 2, false, false},
      {"a member's older copy after my removal by an admin I blocked",
       {signedAction(admin, groupIdOf(admin, n + 4), QStringLiteral("kick_member"), me, 3, true)}, member, 1, true, false, true},
      {"a member's older copy after my removal by an admin I never met",
       {signedAction(stranger, groupIdOf(stranger, n + 5), QStringLiteral("kick_member"), me, 3, true)}, member, 1, true, false,
       false, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const OtherAccount& owner = c.adminAStranger ? stranger : admin;
    const QStringList members = {owner.account(), me, member.account()};
    const QString id = groupIdOf(owner, n + int(i));
    if (c.adminBlocked) service->requests().blockAccount(admin.account());
    for (const Json& action : c.early) groups._handleGroupActionReceived(owner.account(), action, std::nullopt);
    ASSERT_FALSE(service->groupsById.contains(id)) << c.name;
    Json invitation = invite(owner, n + int(i), {owner.account()}, members, c.inviteEpoch, key);
    if (&c.inviter != &owner) {
      // Another member's invitation is taken only with the creator's first record.
      GroupCreationProof proof = *GroupCreation::fromInvite(invitation);
      ASSERT_TRUE(GroupCreation::signFirstRecord(service->bridge, id, owner.account(), owner.identity.secretSeedHex, key, members, proof));
      GroupCreation::addToInvite(invitation, proof);
    }
    groups._handleGroupInviteReceived(c.inviter.account(), invitation);
    ASSERT_TRUE(service->groupsById.contains(id)) << c.name;
    EXPECT_EQ(service->groupsById[id].isKicked, c.kicked) << c.name;
    EXPECT_EQ(service->groupsById[id].isMember(newcomer.account()), c.newcomerIn) << c.name;
    if (c.adminBlocked) service->requests().unblockAccount(admin.account());
  }
}

// A member removed and added again while its own departure, signed before the removal, is still
// on its way: the departure ended a membership that no longer exists.
TEST_F(GroupsTest, ADepartureSignedBeforeAnAdditionAgainIsStale) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, member;
  addContact(admin);
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString id = groupIdOf(admin, 1);
  groups._handleGroupInviteReceived(admin.account(),
                                    invite(admin, 1, {admin.account()}, {admin.account(), me, member.account()}, 1, key));
  ASSERT_TRUE(service->groupsById.contains(id));
  const Json staleLeave = signedAction(member, id, QStringLiteral("leave_group"), member.account(), 1);
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), member.account(), 2, true),
                                    BrindamelServiceGroups::_generateRandomHexKey(32));
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("add_member"), member.account(), 2),
                                    std::nullopt);
  ASSERT_TRUE(service->groupsById[id].isMember(member.account()));
  groups._handleGroupActionReceived(member.account(), staleLeave, std::nullopt);
  EXPECT_TRUE(service->groupsById[id].isMember(member.account())) << "left before the addition";
  groups._handleGroupActionReceived(member.account(), signedAction(member, id, QStringLiteral("leave_group"), member.account(), 2),
                                    std::nullopt);
  EXPECT_FALSE(service->groupsById[id].isMember(member.account())) << "left after it";
}

// A whole record from an admin who had not yet seen a member's departure (its packets took
// another way) does not bring the member back; an addition after the departure does.
TEST_F(GroupsTest, AnInvitationThatMissedADepartureKeepsTheMemberOut) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, member;
  addContact(admin);
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString id = groupIdOf(admin, 1);
  const QStringList all = {admin.account(), me, member.account()};
  groups._handleGroupInviteReceived(admin.account(), invite(admin, 1, {admin.account()}, all, 1, key));
  groups._handleGroupActionReceived(member.account(), signedAction(member, id, QStringLiteral("leave_group"), member.account(), 1),
                                    std::nullopt);
  ASSERT_FALSE(service->groupsById[id].isMember(member.account()));

  const QString next = BrindamelServiceGroups::_generateRandomHexKey(32);
  groups._handleGroupInviteReceived(admin.account(), invite(admin, 1, {admin.account()}, all, 2, next));
  EXPECT_EQ(service->groupsById[id].groupKeyHex, next);
  EXPECT_FALSE(service->groupsById[id].isMember(member.account())) << "a record that missed the departure";
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("add_member"), member.account(), 2),
                                    std::nullopt);
  groups._handleGroupInviteReceived(admin.account(), invite(admin, 1, {admin.account()}, all, 2, next));
  EXPECT_TRUE(service->groupsById[id].isMember(member.account())) << "added again";
}

// Out of a group, I miss its additions: a member I saw leave may have been added again before an
// admin brings me back. The admin's list stands then (service seed 5773150298322402619: the one
// added back alone did not list the member added again while it was out).
TEST_F(GroupsTest, BroughtBackIKeepTheMembersMyInvitationNames) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, member;
  addContact(admin);
  const QString id = groupIdOf(admin, 1);
  const QStringList all = {admin.account(), me, member.account()};
  groups._handleGroupInviteReceived(admin.account(),
                                    invite(admin, 1, {admin.account()}, all, 1, BrindamelServiceGroups::_generateRandomHexKey(32)));
  groups._handleGroupActionReceived(member.account(), signedAction(member, id, QStringLiteral("leave_group"), member.account(), 1),
                                    std::nullopt);
  ASSERT_FALSE(service->groupsById[id].isMember(member.account()));
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), me, 2, true),
                                    std::nullopt);
  ASSERT_TRUE(service->groupsById[id].isKicked);

  // Meanwhile the admin added the member again; now it adds me.
  groups._handleGroupInviteReceived(admin.account(),
                                    invite(admin, 1, {admin.account()}, all, 2, BrindamelServiceGroups::_generateRandomHexKey(32)));
  EXPECT_FALSE(service->groupsById[id].isKicked);
  EXPECT_TRUE(service->groupsById[id].isMember(member.account())) << "added again while I was out";
}

// A member who left (or was removed) before it heard of an addition told only the members it knew
// then; the newcomer's copy, made by an admin who still listed it, names it as a member. When the
// addition reaches the member gone, it sends the newcomer its own signed departure, as it signed
// it (or, removed, signed where the removal stands).
TEST_F(GroupsTest, AnAdditionThatStillListsMeTellsTheNewcomerIAmGone) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, member, newcomer;
  addContact(admin);
  addContact(member);
  addContact(newcomer);
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  enum class Gone { no, left, removed };
  struct Case {
    const char* name;
    Gone gone;
    qint64 addedAt;  // the admin's epoch at the addition
  };
  const std::vector<Case> cases = {
      {"still a member", Gone::no, 1},
      {"left", Gone::left, 1},
      {"removed by another admin", Gone::removed, 1},
      {"left, the admin a removal further", Gone::left, 3},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int n = int(i) + 1;
    const QString id = groupIdOf(admin, n);
    groups._handleGroupInviteReceived(admin.account(), invite(admin, n, {admin.account(), member.account()},
                                                              {admin.account(), me, member.account()}, 1, key));
    ASSERT_TRUE(service->groupsById.contains(id)) << c.name;
    if (c.gone == Gone::left) await(groups.leaveGroup(id));
    if (c.gone == Gone::removed) {
      groups._handleGroupActionReceived(member.account(), signedAction(member, id, QStringLiteral("kick_member"), me, 2, true),
                                        std::nullopt);
    }
    ASSERT_EQ(service->groupsById[id].isKicked, c.gone != Gone::no) << c.name;
    inbox(newcomer.device);

    groups._handleGroupActionReceived(
        admin.account(), signedAction(admin, id, QStringLiteral("add_member"), newcomer.account(), c.addedAt), std::nullopt);
    const std::vector<OpenedPacket> told = inbox(newcomer.device);
    if (c.gone == Gone::no) {
      EXPECT_TRUE(told.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(told.size(), 1u) << c.name;
    EXPECT_EQ(told[0].p.value("type", std::string()), "group_action") << c.name;
    const GroupAction departure = GroupAction::fromJson(told[0].p["payload"]);
    EXPECT_EQ(departure.action, QStringLiteral("leave_group")) << c.name;
    EXPECT_EQ(departure.groupId, id) << c.name;
    EXPECT_EQ(departure.actorPubkey, me) << c.name;
    EXPECT_EQ(departure.targetPubkey, me) << c.name;
    // Where the departure or the removal stood: an addition of me after it stays newer.
    EXPECT_EQ(departure.epoch, c.gone == Gone::left ? 1 : 2) << c.name;
    EXPECT_TRUE(BrindamelFFI::instance().verifySignature(me, departure.canonicalData(), departure.signature)) << c.name;
  }
}

// The newcomer's side: the departure of a member its invitation still lists, signed by that
// member, takes it out, whether it comes before the invitation or after.
TEST_F(GroupsTest, TheDepartureOfAMemberMyInvitationStillListsTakesItOut) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, leaver;
  addContact(admin);
  addContact(leaver);  // only a contact's change waits for a group I do not hold yet
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QStringList listed = {admin.account(), leaver.account(), me};
  for (const bool early : {false, true}) {
    const int n = early ? 2 : 1;
    const QString id = groupIdOf(admin, n);
    const Json departure = signedAction(leaver, id, QStringLiteral("leave_group"), leaver.account(), 3);
    if (early) groups._handleGroupActionReceived(leaver.account(), departure, std::nullopt);
    groups._handleGroupInviteReceived(admin.account(), invite(admin, n, {admin.account()}, listed, 3, key));
    if (!early) groups._handleGroupActionReceived(leaver.account(), departure, std::nullopt);
    EXPECT_EQ(service->groupsById[id].memberPubkeys, (QStringList{admin.account(), me})) << (early ? "early" : "late");
  }
}

// A newcomer who leaves at once can have its departure reach me before the addition that names
// it, also when it is not my contact: the departure waits for the addition and then takes it out
// (service seed 14713817643327863570: the member kept counting the newcomer in).
TEST_F(GroupsTest, ADepartureBeforeTheAdditionOfItsSignerTakesItOut) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, removed, newcomer;
  addContact(admin);
  enum class Leave { first, afterTheRemoval, last };
  for (const Leave leave : {Leave::first, Leave::afterTheRemoval, Leave::last}) {
    const int n = int(leave) + 1;
    const QString id = groupIdOf(admin, n);
    groups._handleGroupInviteReceived(admin.account(), invite(admin, n, {admin.account()},
                                                              {admin.account(), me, removed.account()}, 1,
                                                              BrindamelServiceGroups::_generateRandomHexKey(32)));
    ASSERT_TRUE(service->groupsById.contains(id)) << n;
    const Json removal = signedAction(admin, id, QStringLiteral("kick_member"), removed.account(), 2, true, 1);
    const Json addition = signedAction(admin, id, QStringLiteral("add_member"), newcomer.account(), 2, false, 2);
    const Json departure = signedAction(newcomer, id, QStringLiteral("leave_group"), newcomer.account(), 2, false, 3);
    auto handle = [&](const OtherAccount& from, const Json& action, std::optional<QString> key = std::nullopt) {
      groups._handleGroupActionReceived(from.account(), action, key);
    };
    if (leave == Leave::first) handle(newcomer, departure);
    handle(admin, removal, BrindamelServiceGroups::_generateRandomHexKey(32));
    if (leave == Leave::afterTheRemoval) handle(newcomer, departure);
    handle(admin, addition);
    if (leave == Leave::last) handle(newcomer, departure);
    EXPECT_EQ(service->groupsById[id].memberPubkeys, (QStringList{admin.account(), me})) << n;
    EXPECT_EQ(groups.earlyActionsForTesting().first, 0) << n;
  }
}

// A signer my copy does not name cannot fill it: what a stranger signs is not kept at all (but a
// few departures of its own, which may overtake its addition). Once an admin adds it as a plain
// member, what it signs waits within the group's own share, and adds, promotes or removes nobody.
TEST_F(GroupsTest, ChangesOfASignerNotNamedYetStayBoundedAndActOnlyAsItMay) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, stranger, member, other;
  addContact(admin);
  const QString id = groupIdOf(admin, 1);
  groups._handleGroupInviteReceived(admin.account(), invite(admin, 1, {admin.account()}, {admin.account(), me, member.account()},
                                                            1, BrindamelServiceGroups::_generateRandomHexKey(32)));
  ASSERT_TRUE(service->groupsById.contains(id));
  Json forged = signedAction(stranger, id, QStringLiteral("add_member"), other.account(), 1, false, 99);
  forged["signature"] = std::string(128, '0');
  groups._handleGroupActionReceived(stranger.account(), forged, std::nullopt);
  EXPECT_EQ(groups.earlyActionsForTesting().first, 0) << "a forged one";
  for (int k = 0; k < 4; ++k) {
    Json padded = signedAction(stranger, id, QStringLiteral("add_member"), other.account(), 1, false, 3 + k);
    padded["unread"] = std::string(64 * 1024, 'x');
    groups._handleGroupActionReceived(stranger.account(), padded, std::nullopt);
  }
  EXPECT_EQ(groups.earlyActionsForTesting().first, 0) << "a stranger's changes";
  for (int k = 0; k < 2 * KeptChanges::kUnnamedDepartures; ++k) {
    OtherAccount leaver;
    groups._handleGroupActionReceived(
        leaver.account(), signedAction(leaver, id, QStringLiteral("leave_group"), leaver.account(), 1, false, 2), std::nullopt);
  }
  EXPECT_EQ(groups.earlyActionsForTesting().first, KeptChanges::kUnnamedDepartures);

  // The admin adds it as a plain member: what it signs now waits, bounded, and acts as nobody's.
  groups._handleGroupActionReceived(admin.account(),
                                    signedAction(admin, id, QStringLiteral("add_member"), stranger.account(), 1, false, 1),
                                    std::nullopt);
  for (int k = 0; k < 2 * KeptChanges::kPerGroup; ++k) {
    Json padded = signedAction(stranger, id, QStringLiteral("add_member"), other.account(), 1, false, 3 + k);
    padded["unread"] = std::string(64 * 1024, 'x');
    groups._handleGroupActionReceived(stranger.account(), padded, std::nullopt);
    EXPECT_LE(groups.earlyActionsForTesting().first, KeptChanges::kPerGroup);
  }
  groups._handleGroupActionReceived(stranger.account(),
                                    signedAction(stranger, id, QStringLiteral("kick_member"), member.account(), 1, true, 1),
                                    BrindamelServiceGroups::_generateRandomHexKey(32));
  EXPECT_EQ(groups.earlyActionsForTesting().first, KeptChanges::kPerGroup)
      << "the departures of the unnamed go first";
  EXPECT_LE(groups.earlyActionsForTesting().second,
            KeptChanges::kGroupShare)
      << "only what is read is kept, within the group's share";
  const Group& group = service->groupsById[id];
  EXPECT_EQ(group.memberPubkeys, (QStringList{admin.account(), me, member.account(), stranger.account()}));
  EXPECT_EQ(group.adminPubkeys, (QStringList{admin.account()}));
}

// Changes of different admins take different ways: a member's change can reach me before the
// promotion that lets it make it. It waits, and acts once the promotion comes, in either order
// (service seed 3362549071: a member kept counting in an admin removed that way, and missed every
// later message under the new key).
TEST_F(GroupsTest, AChangeOfAMemberBeforeItsPromotionActsOnceThePromotionComes) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, promoted, removed;
  addContact(admin);
  for (const bool changeFirst : {true, false}) {
    SCOPED_TRACE(changeFirst ? "the change first" : "the promotion first");
    const int n = changeFirst ? 1 : 2;
    const QString id = groupIdOf(admin, n);
    groups._handleGroupInviteReceived(admin.account(),
                                      invite(admin, n, {admin.account()},
                                             {admin.account(), me, promoted.account(), removed.account()}, 1,
                                             BrindamelServiceGroups::_generateRandomHexKey(32)));
    ASSERT_TRUE(service->groupsById.contains(id));
    const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
    const Json promotion = signedAction(admin, id, QStringLiteral("promote_admin"), promoted.account(), 1, false, 1);
    const Json removal = signedAction(promoted, id, QStringLiteral("kick_member"), removed.account(), 2, true, 2, key);
    if (changeFirst) groups._handleGroupActionReceived(promoted.account(), removal, key);
    groups._handleGroupActionReceived(admin.account(), promotion, std::nullopt);
    if (!changeFirst) groups._handleGroupActionReceived(promoted.account(), removal, key);
    const Group& group = service->groupsById[id];
    EXPECT_EQ(group.memberPubkeys, (QStringList{admin.account(), me, promoted.account()}));
    EXPECT_EQ(group.adminPubkeys, (QStringList{admin.account(), promoted.account()}));
    EXPECT_EQ(group.groupKeyHex, key);
    EXPECT_EQ(groups.earlyActionsForTesting().first, 0);
  }
}

// A member leaves from a copy that did not know a newcomer yet, so its departure goes to the
// members it knew: I, the admin who added the newcomer, pass the departure on to it, as its signer
// signed it, once. A departure whose packet names the newcomer among those it went to, or names
// nobody (a build before the list), goes no further.
TEST_F(GroupsTest, ADepartureThatCrossedAnAdditionIsPassedOnToTheNewcomer) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  const QString x = service->deviceKeys->x25519PublicHex;
  OtherAccount leaver, newcomer;
  addContact(leaver);
  addContact(newcomer);
  struct Case {
    const char* name;
    std::optional<QStringList> sentTo;  // whom the departure's packet says it went to
    bool passedOn;
  };
  const std::vector<Case> cases = {
      {"sent to the members the leaver knew", QStringList{me, leaver.account()}, true},
      {"sent to the newcomer as well", QStringList{me, leaver.account(), newcomer.account()}, false},
      {"naming nobody", std::nullopt, false},
  };
  int envelopes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Group> made =
        await(groups.createGroup(QStringLiteral("Turma"), {leaver.account()}, std::nullopt));
    ASSERT_TRUE(made);
    ASSERT_TRUE(await(groups.addGroupMember(made->id, newcomer.account())));
    ASSERT_TRUE(waitUntil([&] { return service->outbox->isEmpty(); }));
    inbox(leaver.device);
    inbox(newcomer.device);

    // Signed from the group's first record: my addition is as new to the leaver as its departure to me.
    Json packet = Json{{"type", "group_action"},
                       {"payload", signedAction(leaver, made->id, QStringLiteral("leave_group"), leaver.account(),
                                                made->epoch, false, /*order=*/1)}};
    if (c.sentTo) packet["sent_to"] = keys(*c.sentTo);
    // Twice, in two envelopes: the second copy is passed on no more.
    for (int copy = 0; copy < 2; ++copy) {
      await(service->protocol()._handleRelayEnvelopes(
          relay->url(), {RelayEnvelope{QStringLiteral("e%1").arg(++envelopes), leaver.relayPayload(leaver.seal(packet, x), x)}}));
    }
    EXPECT_EQ(service->groupsById[made->id].memberPubkeys, (QStringList{me, newcomer.account()}));

    const std::vector<OpenedPacket> told = inbox(newcomer.device);
    EXPECT_TRUE(inbox(leaver.device).empty()) << "the one who left was sent its own departure";
    if (!c.passedOn) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].fa, me);
    EXPECT_EQ(told[0].p.value("type", std::string()), "group_mirror");
    EXPECT_EQ(told[0].p.value("from", std::string()), toUtf8(leaver.account()));
    const Json& carried = told[0].p["packet"];
    EXPECT_EQ(carried.value("type", std::string()), "group_action");
    const GroupAction departure = GroupAction::fromJson(carried["payload"]);
    EXPECT_EQ(departure.action, QStringLiteral("leave_group"));
    EXPECT_EQ(departure.targetPubkey, leaver.account());
    EXPECT_TRUE(BrindamelFFI::instance().verifySignature(leaver.account(), departure.canonicalData(), departure.signature));
    // Whom it reached now: the next member passes it on only to members neither of us knew.
    const Json& reached = carried["sent_to"];
    for (const QString& account : {me, leaver.account(), newcomer.account()}) {
      EXPECT_NE(std::find(reached.begin(), reached.end(), Json(toUtf8(account))), reached.end());
    }
  }
}

// I am the newcomer: a member passes on changes its signers did not send me. Each is judged as
// its signer's own, never on the word of the one who passes it on, and taken only from a member
// of my copy; a key comes only as the removal names it by its signed digest.
TEST_F(GroupsTest, AChangePassedOnIsJudgedAsItsSignersAndOnlyFromAMember) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  const QString x = service->deviceKeys->x25519PublicHex;
  OtherAccount admin, leaver, member, outsider;
  addContact(admin);
  addContact(outsider);  // a contact, but no member: the membership is what lets one pass changes on
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString next = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString l = leaver.account();
  const auto mirror = [&](const OtherAccount& from, const Json& payload, std::optional<QString> newKey = std::nullopt) {
    Json packet = Json{{"type", "group_action"}, {"payload", payload}};
    if (newKey) packet["new_group_key"] = toUtf8(*newKey);
    return Json{{"type", "group_mirror"}, {"from", toUtf8(from.account())}, {"packet", packet}};
  };
  const auto id = [&](int n) { return groupIdOf(admin, n); };
  Json forged = signedAction(leaver, id(4), QStringLiteral("leave_group"), l, 1, false, 1);
  forged["signature"] = toUtf8(*BrindamelFFI::instance().signMessage(admin.identity.secretSeedHex,
                                                                     GroupAction::fromJson(forged).canonicalData()));
  GroupAction rename;
  rename.action = QStringLiteral("update_info");
  rename.groupId = id(7);
  rename.actorPubkey = admin.account();
  rename.actorPublicId = admin.account();
  rename.newName = QStringLiteral("Antiga");
  rename.epoch = 1;
  rename.signature = *BrindamelFFI::instance().signMessage(admin.identity.secretSeedHex, rename.canonicalData());
  struct Case {
    const char* name;
    const OtherAccount& relayer;
    Json mirror;
    bool leaverOut;
    QString key;
  };
  const std::vector<Case> cases = {
      {"the departure, by the admin", admin, mirror(leaver, signedAction(leaver, id(1), QStringLiteral("leave_group"), l, 1, false, 1)), true, key},
      {"the departure, by a member who is not my contact", member, mirror(leaver, signedAction(leaver, id(2), QStringLiteral("leave_group"), l, 1, false, 1)), true, key},
      {"the departure, by a contact who is no member", outsider, mirror(leaver, signedAction(leaver, id(3), QStringLiteral("leave_group"), l, 1, false, 1)), false, key},
      {"a departure the admin signed in the leaver's name", member, mirror(leaver, forged), false, key},
      {"naming another signer than the one who signed", member, mirror(admin, signedAction(leaver, id(5), QStringLiteral("leave_group"), l, 1, false, 1)), false, key},
      {"a removal with the key it names", member, mirror(admin, signedAction(admin, id(6), QStringLiteral("kick_member"), l, 2, true, 1, next), next), true, next},
      {"a rename, which is no membership change", member, mirror(admin, rename.toJson()), false, key},
      {"a removal without a digest, with a key of the relayer's", member, mirror(admin, signedAction(admin, id(8), QStringLiteral("kick_member"), l, 2, true), next), true, key},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int n = int(i) + 1;
    groups._handleGroupInviteReceived(
        admin.account(), invite(admin, n, {admin.account()}, {admin.account(), l, member.account(), me}, 1, key));
    ASSERT_TRUE(service->groupsById.contains(id(n)));
    await(service->protocol()._handleRelayEnvelopes(
        relay->url(),
        {RelayEnvelope{QStringLiteral("e%1").arg(n), c.relayer.relayPayload(c.relayer.seal(c.mirror, x), x)}}));
    const Group& group = service->groupsById[id(n)];
    EXPECT_EQ(group.isMember(l), !c.leaverOut);
    EXPECT_EQ(group.groupKeyHex, c.key);
    EXPECT_EQ(group.name, QStringLiteral("Turma"));
  }
}

// A member's own departure that overtakes the changes it follows (its re-addition, or the removal
// that opened the epoch it was signed in) waits for them instead of being applied to, or lost on,
// an older state of my copy.
TEST_F(GroupsTest, ADepartureThatOvertakesTheChangesBeforeItWaitsForThem) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, member, other;
  addContact(admin);
  addContact(member);  // only a contact's change waits for a group I do not hold yet
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString next = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString m = member.account();
  struct Step {
    const OtherAccount* sender;  // nullptr: the admin's invitation at epoch 2
    Json action;
    bool kick = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto steps = [&](int n) {
    const QString id = groupIdOf(admin, n);
    return std::pair{id, [&, id](const OtherAccount& who, const QString& kind, const QString& target, qint64 epoch,
                                 bool kick = false) { return signedAction(who, id, kind, target, epoch, kick); }};
  };
  auto [id1, act1] = steps(1);
  auto [id2, act2] = steps(2);
  auto [id3, act3] = steps(3);
  const std::vector<Case> cases = {
      {"before the group, its removal and its re-addition",
       {{&member, act1(member, QStringLiteral("leave_group"), m, 3)},
        {nullptr, {}},
        {&admin, act1(admin, QStringLiteral("kick_member"), m, 3, true), true},
        {&admin, act1(admin, QStringLiteral("add_member"), m, 3)}}},
      {"before a removal of someone else",
       {{nullptr, {}},
        {&member, act2(member, QStringLiteral("leave_group"), m, 3)},
        {&admin, act2(admin, QStringLiteral("kick_member"), other.account(), 3, true), true}}},
      {"before its re-addition",
       {{nullptr, {}},
        {&admin, act3(admin, QStringLiteral("kick_member"), m, 3, true), true},
        {&member, act3(member, QStringLiteral("leave_group"), m, 3)},
        {&admin, act3(admin, QStringLiteral("add_member"), m, 3)}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int n = int(i) + 1;
    const QString id = groupIdOf(admin, n);
    for (const Step& step : c.steps) {
      if (!step.sender) {
        groups._handleGroupInviteReceived(
            admin.account(), invite(admin, n, {admin.account()}, {admin.account(), m, me, other.account()}, 2, key));
      } else {
        groups._handleGroupActionReceived(step.sender->account(), step.action,
                                          step.kick ? std::optional<QString>(next) : std::nullopt);
      }
    }
    ASSERT_TRUE(service->groupsById.contains(id)) << c.name;
    EXPECT_FALSE(service->groupsById[id].isMember(m)) << c.name;
    EXPECT_EQ(service->groupsById[id].epoch, 3) << c.name;
  }
}

class GroupRestartTest : public GroupsTest {
 protected:
  void SetUp() override {
    // The process-wide vault, made now, cannot take over from this test's vault at the restart.
    (void)KeyVaultService::instance();
    GroupsTest::SetUp();
  }

  // Starts the service with a group of `b` and `c` whose invitations have all gone out, so that
  // what the outbox holds afterwards is the test's own; nullopt (with the failure reported) when
  // that could not be done.
  std::optional<Group> startWithGroupOf(const OtherAccount& b, const OtherAccount& c) {
    startService();
    addContact(b);
    addContact(c);
    std::optional<Group> made =
        await(service->groupsPart().createGroup(QStringLiteral("Turma"), {b.account(), c.account()}, std::nullopt));
    if (!made) {
      ADD_FAILURE() << "the group was not made";
      return std::nullopt;
    }
    if (!waitUntil([&] { return service->outbox->isEmpty(); }, std::chrono::seconds(60))) {
      ADD_FAILURE() << "the invitations never left the outbox";
      return std::nullopt;
    }
    return made;
  }
};

// A member's departure signed before I removed and added it again is stale, also when it comes
// in only after I restarted (service seed 12324863292337587545: the admin alone had the member out).
TEST_F(GroupRestartTest, ADepartureSignedBeforeAnAdditionAgainStaysStaleAcrossARestart) {
  OtherAccount b, c;
  const std::optional<Group> made = startWithGroupOf(b, c);
  ASSERT_TRUE(made);
  const QString id = made->id;
  const Json staleLeave = signedAction(b, id, QStringLiteral("leave_group"), b.account(), made->epoch);
  ASSERT_TRUE(await(service->groupsPart().kickGroupMember(id, b.account())));
  ASSERT_TRUE(await(service->groupsPart().addGroupMember(id, b.account())));
  ASSERT_GT(service->groupsById[id].epoch, made->epoch);
  stopService();

  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  service->groupsPart()._handleGroupActionReceived(b.account(), staleLeave, std::nullopt);
  EXPECT_TRUE(service->groupsById[id].isMember(b.account())) << "left before the addition";
  service->groupsPart()._handleGroupActionReceived(
      b.account(), signedAction(b, id, QStringLiteral("leave_group"), b.account(), service->groupsById[id].epoch, false, 9),
      std::nullopt);
  EXPECT_FALSE(service->groupsById[id].isMember(b.account())) << "left after it";
}

// A change that came before its group's invitation was acknowledged to the relay when it came:
// it waits at rest, and a restart in between does not lose it.
TEST_F(GroupRestartTest, AnEarlyChangeOutlivesARestart) {
  startService();
  OtherAccount admin, newcomer;
  addContact(admin);
  const QString me = service->accountKey();
  const QString id = groupIdOf(admin, 1);
  service->groupsPart()._handleGroupActionReceived(
      admin.account(), signedAction(admin, id, QStringLiteral("add_member"), newcomer.account(), 1, false, 2), std::nullopt);
  ASSERT_EQ(service->groupsPart().earlyActionsForTesting().first, 1);
  ASSERT_TRUE(waitUntil([&] {
    return await(service->_repo().getVaultValue(QStringLiteral("group_early_v1:") + id)).has_value();
  }));
  stopService();

  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  EXPECT_EQ(service->groupsPart().earlyActionsForTesting().first, 1);
  service->groupsPart()._handleGroupInviteReceived(
      admin.account(), invite(admin, 1, {admin.account()}, {admin.account(), me},
                              1, BrindamelServiceGroups::_generateRandomHexKey(32)));
  EXPECT_TRUE(service->groupsById[id].isMember(newcomer.account()));
  EXPECT_EQ(service->groupsPart().earlyActionsForTesting().first, 0);
}

// The departure of a newcomer my copy does not name yet was acknowledged to the relay when it
// came: it waits at rest for the addition, across a restart.
TEST_F(GroupRestartTest, ADepartureBeforeTheAdditionOfItsSignerOutlivesARestart) {
  startService();
  OtherAccount admin, newcomer;
  addContact(admin);
  const QString me = service->accountKey();
  const QString id = groupIdOf(admin, 1);
  service->groupsPart()._handleGroupInviteReceived(
      admin.account(), invite(admin, 1, {admin.account()}, {admin.account(), me}, 1,
                              BrindamelServiceGroups::_generateRandomHexKey(32)));
  service->groupsPart()._handleGroupActionReceived(
      newcomer.account(), signedAction(newcomer, id, QStringLiteral("leave_group"), newcomer.account(), 1, false, 2),
      std::nullopt);
  ASSERT_EQ(service->groupsPart().earlyActionsForTesting().first, 1);
  ASSERT_TRUE(waitUntil([&] {
    return await(service->_repo().getVaultValue(QStringLiteral("group_early_v1:") + id)).has_value();
  }));
  stopService();

  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  EXPECT_EQ(service->groupsPart().earlyActionsForTesting().first, 1);
  service->groupsPart()._handleGroupActionReceived(
      admin.account(), signedAction(admin, id, QStringLiteral("add_member"), newcomer.account(), 1, false, 1), std::nullopt);
  EXPECT_EQ(service->groupsById[id].memberPubkeys, (QStringList{admin.account(), me}));
  EXPECT_EQ(service->groupsPart().earlyActionsForTesting().first, 0);
}

// Invitations are kept in the outbox before the creation or addition reports success: a device
// stopped before any relay took them sends them after its restart.
TEST_F(GroupRestartTest, InvitationsOutliveAStopBeforeAnyRelayTookThem) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  OtherAccount b, c;
  addContact(b);
  addContact(c);
  relay->kill();
  const std::optional<Group> made = await(groups.createGroup(QStringLiteral("Turma"), {b.account()}, std::nullopt));
  ASSERT_TRUE(made);
  EXPECT_TRUE(service->outbox->holds(b.device.deviceId)) << "stored before the group was reported made";
  ASSERT_TRUE(await(groups.addGroupMember(made->id, c.account())));
  EXPECT_TRUE(service->outbox->holds(c.device.deviceId)) << "stored before the addition was reported done";
  stopService();

  ASSERT_TRUE(relay->start());
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  for (const OtherAccount* member : {&b, &c}) {
    bool invited = false;
    EXPECT_TRUE(waitUntil([&] {
      for (const OpenedPacket& packet : inbox(member->device)) {
        invited = invited || (packet.p.value("type", std::string()) == "group_invite" &&
                              packet.p["payload"].value("group_id", std::string()) == made->id.toStdString());
      }
      return invited;
    }));
  }
}

// A device that was away finds, in one batch, a member's request for the group and the removal
// of that member after it. It answers from the group as the whole batch leaves it: the removed
// member is not handed the group back by a device that had not read its removal yet.
TEST_F(GroupRestartTest, ASyncRequestIsAnsweredFromWhatItsWholeBatchLeaves) {
  startService();
  const QString me = service->accountKey();
  const QString x = service->deviceKeys->x25519PublicHex;
  OtherAccount admin, member;
  addContact(admin);
  addContact(member);
  const QString id = groupIdOf(admin, 1);
  service->groupsPart()._handleGroupInviteReceived(
      admin.account(), invite(admin, 1, {admin.account()}, {admin.account(), me, member.account()}, 1,
                              BrindamelServiceGroups::_generateRandomHexKey(32)));
  ASSERT_TRUE(service->groupsById.contains(id));

  int envelopes = 0;
  auto handleBatch = [&](const std::vector<std::pair<const OtherAccount*, Json>>& packets) {
    QList<RelayEnvelope> batch;
    for (const auto& [from, packet] : packets) {
      batch.append(RelayEnvelope{QStringLiteral("e%1").arg(++envelopes), from->relayPayload(from->seal(packet, x), x)});
    }
    await(service->protocol()._handleRelayEnvelopes(relay->url(), batch));
  };
  int invites[2] = {0, 0};  // the admin's, the member's
  auto countInvites = [&] {
    for (int i = 0; i < 2; ++i) {
      for (const OpenedPacket& packet : inbox((i == 0 ? admin : member).device)) {
        invites[i] += packet.p.value("type", std::string()) == "group_invite";
      }
    }
  };
  const Json request = Json{{"type", "group_sync_request"}, {"group_id", toUtf8(id)}};

  handleBatch({{&member, request}});
  EXPECT_TRUE(waitUntil([&] { countInvites(); return invites[1] == 1; })) << "a request alone is answered";

  const Json removal = Json{
      {"type", "group_action"},
      {"payload", signedAction(admin, id, QStringLiteral("kick_member"), member.account(), 2, /*kick=*/true)},
      {"new_group_key", toUtf8(BrindamelServiceGroups::_generateRandomHexKey(32))}};
  handleBatch({{&member, request}, {&admin, removal}, {&admin, request}});
  EXPECT_FALSE(service->groupsById[id].isMember(member.account()));
  // The admin's answer, asked for last, tells that the batch's answers have gone out.
  EXPECT_TRUE(waitUntil([&] { countInvites(); return invites[0] == 1; }));
  countInvites();
  EXPECT_EQ(invites[1], 1) << "the removed member was handed the group again";
}

// A member's device that missed the group asks me for it. Only that device gets my answer: the
// member's other device may have left the group since, its departure not with me yet, and would
// take my invitation of its own epoch and key as being added again (service seed
// 6902142000339612916: the one who left alone had itself back).
TEST_F(GroupRestartTest, ASyncRequestIsAnsweredToTheAskingDeviceAlone) {
  OtherAccount member, other;
  const DeviceKeys second = member.addDevice(QStringLiteral("Segundo"));
  const std::optional<Group> made = startWithGroupOf(member, other);
  ASSERT_TRUE(made);
  inbox(member.device);
  inbox(second);
  const QString x = service->deviceKeys->x25519PublicHex;
  const auto invitesIn = [&](const DeviceKeys& device) {
    int count = 0;
    for (const OpenedPacket& packet : inbox(device)) count += packet.p.value("type", std::string()) == "group_invite";
    return count;
  };
  for (const bool byRelayBatch : {false, true}) {
    SCOPED_TRACE(byRelayBatch ? "in a relay batch" : "handed over alone");
    const QString request =
        SecureEnvelope::seal(BrindamelFFI::instance(), member.account(), second, *member.signedList,
                             Json{{"type", "group_sync_request"}, {"group_id", toUtf8(made->id)}}, x)
            .value_or(QString());
    const QString carried = BrindamelFFI::instance()
                                .encrypt(x, toJsonText(Json{{"type", "v2"},
                                                            {"sender_pubkey", toUtf8(second.x25519PublicHex)},
                                                            {"envelope", toUtf8(request)}}))
                                .value_or(QString());
    if (byRelayBatch) {
      await(service->protocol()._handleRelayEnvelopes(relay->url(), {RelayEnvelope{QStringLiteral("e1"), carried}}));
    } else {
      ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), request));
    }
    int answered = 0;
    EXPECT_TRUE(waitUntil([&] { return (answered += invitesIn(second)) > 0; }));
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(invitesIn(member.device), 0) << "the device that did not ask was answered";
  }
}

// An invitation handled and saved whose acknowledgement never reached the relay (the program was
// killed in between) comes again after the restart. Left since, I stay out: it counts as seen with
// the group it set (service seed 1893096544018484883: the one who left alone had itself back).
TEST_F(GroupRestartTest, AnInvitationHandedOutAgainAfterARestartDoesNotUndoMyDeparture) {
  startService();
  const QString me = service->accountKey();
  const QString x = service->deviceKeys->x25519PublicHex;
  OtherAccount admin;
  addContact(admin);
  const QString id = groupIdOf(admin, 1);
  const Json packet = Json{{"type", "group_invite"},
                           {"payload", invite(admin, 1, {admin.account()}, {admin.account(), me}, 1,
                                              BrindamelServiceGroups::_generateRandomHexKey(32))}};
  const QList<RelayEnvelope> batch = {RelayEnvelope{QStringLiteral("e1"), admin.relayPayload(admin.seal(packet, x), x)}};
  // The messages' save fails, so the batch is not acknowledged, as if the kill came first.
  service->persistence().setMessageSaveFailureForTesting(true);
  await(service->protocol()._handleRelayEnvelopes(relay->url(), batch));
  ASSERT_TRUE(service->groupsById.contains(id));
  ASSERT_EQ(service->protocol().pendingNoncesForTesting(), 0);
  // Not acknowledged, it comes again in this run too; the group it sets is already stored.
  await(service->protocol()._handleRelayEnvelopes(relay->url(), batch));
  await(service->persistence()._saveGroups());
  service->persistence().setMessageSaveFailureForTesting(false);
  stopService();

  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  ASSERT_TRUE(service->groupsById.contains(id));
  await(service->groupsPart().leaveGroup(id));
  ASSERT_TRUE(service->groupsById[id].isKicked);
  await(service->protocol()._handleRelayEnvelopes(relay->url(), batch));
  EXPECT_TRUE(service->groupsById[id].isKicked) << "the invitation took me back";
  EXPECT_FALSE(service->groupsById[id].isMember(me));
}

}  // namespace
}  // namespace brindamel::testing

namespace brindamel::testing {
namespace {

TEST_F(ServiceTest, DeletionNoticesAreFreshSignedAndApplied) {
  startService();
  fixedNowMs = now();
  BrindamelServiceDeletion& deletion = service->deletion();
  OtherAccount gone;
  auto notice = [&](qint64 ts) {
    return Json{{"type", "account_deleted"}, {"ts", ts},
                {"sig", toUtf8(*BrindamelFFI::instance().signMessage(gone.identity.secretSeedHex,
                                                                     AccountDeletion::message(gone.account(), ts)))}};
  };
  const qint64 t = *fixedNowMs;
  struct Case {
    const char* name;
    Json packet;
    bool taken;
  };
  Json wrongSigner = notice(t);
  wrongSigner["sig"] = toUtf8(*BrindamelFFI::instance().signMessage(service->identity->secretSeedHex,
                                                                    AccountDeletion::message(gone.account(), t)));
  const std::vector<Case> cases = {
      {"8 days old", notice(t - 691200000), true},
      {"8 days and 1 ms old", notice(t - 691200001), false},
      {"1 day and 1 ms ahead", notice(t + 86400001), false},
      {"signed by another key", wrongSigner, false},
      {"ts as text", Json{{"ts", "1"}, {"sig", "00"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(deletion._verifyAccountDeletion(gone.account(), c.packet), c.taken) << c.name;

  // A deleted member leaves every list and its group shows who left.
  ContactAddOptions options;
  options.deviceListJson = gone.signedList->encode();
  service->addressBook().addContact(gone.account(), QStringLiteral("Gil"), gone.account(), options);
  const std::optional<Group> group =
      await(service->groupsPart().createGroup(QStringLiteral("G"), {gone.account()}, std::nullopt));
  ASSERT_TRUE(group);
  service->groupsById[group->id].adminPubkeys.append(gone.account());
  deletion._applyAccountDeleted(gone.account(), t);
  EXPECT_FALSE(service->contactsByKey.contains(gone.account()));
  EXPECT_FALSE(service->conversationsByKey.contains(gone.account()));
  EXPECT_FALSE(service->groupsById[group->id].isMember(gone.account()));
  EXPECT_FALSE(service->groupsById[group->id].isAdmin(gone.account()));
  EXPECT_EQ(service->conversationsByKey[QStringLiteral("group_") + group->id].messages.back().content,
            QStringLiteral("Gil excluiu a conta."));

  // The 1,001st record pushes out the oldest.
  service->deletedAccounts.clear();
  for (int i = 0; i < BrindamelServiceDeletion::kMaxDeletedAccounts; ++i) {
    service->deletedAccounts.insert(QString::number(i).rightJustified(64, QLatin1Char('0')), 1000 + i);
  }
  deletion._applyAccountDeleted(QString(64, QLatin1Char('e')), 999999);
  EXPECT_EQ(service->deletedAccounts.size(), BrindamelServiceDeletion::kMaxDeletedAccounts);
  EXPECT_FALSE(service->deletedAccounts.contains(QString::number(0).rightJustified(64, QLatin1Char('0'))));
  EXPECT_TRUE(service->deletedAccounts.contains(QString(64, QLatin1Char('e'))));
}

TEST_F(ServiceTest, WithNoContactsMyOtherDevicesAreStillToldOfTheDeletion) {
  startService();
  ASSERT_TRUE(service->contactsByKey.isEmpty());
  const DeviceKeys sibling = DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed());
  DeviceInfo info;
  info.id = sibling.deviceId;
  info.x = sibling.x25519PublicHex;
  info.n = QStringLiteral("Irmão");
  info.t = now();
  const DeviceList mine = service->myDeviceList->list().withDevice(info);
  await(service->protocol()._setMyDeviceList(
      SignedDeviceList::sign(service->bridge, service->identity->secretSeedHex, mine)));
  inbox(sibling);

  EXPECT_TRUE(await(service->deletion().announceAccountDeletion()).empty()) << "nothing left to retry";
  std::vector<Json> notices;
  for (const OpenedPacket& packet : inbox(sibling)) {
    if (packet.p.value("type", std::string()) == "account_deleted") notices.push_back(packet.p);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(service->deletion()._verifyAccountDeletion(service->accountKey(), notices[0]));
}

}  // namespace
}  // namespace brindamel::testing

namespace brindamel::testing {
namespace {

class GroupMessagesTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    startService();
    fixedNowMs = now();
    me = service->accountKey();
    ContactAddOptions options;
    options.deviceListJson = admin.signedList->encode();
    service->addressBook().addContact(admin.account(), QStringLiteral("Admin"), admin.account(), options);
    key = BrindamelServiceGroups::_generateRandomHexKey(32);
    id = groupIdOf(admin, 1);
    service->groupsPart()._handleGroupInviteReceived(
        admin.account(), invite(admin, 1, {admin.account()}, {admin.account(), me, member.account()}, 1, key));
    ASSERT_TRUE(service->groupsById.contains(id));
  }

  void receive(const QString& sender, Json inner) {
    inner["group_id"] = toUtf8(id);
    const QString envelope = *BrindamelFFI::instance().encryptSymmetric(key, fromUtf8(inner.dump()));
    service->groupsPart()._handleGroupMessageReceived(sender, Json{{"group_id", toUtf8(id)}, {"envelope", toUtf8(envelope)}});
  }

  Json message(const QString& from, const QString& messageId, qint64 seq) {
    return Json{{"message_id", toUtf8(messageId)}, {"seq", seq}, {"sender_pubkey", toUtf8(from)},
                {"sender_display_name", "Alguém"}, {"text", "oi"}, {"timestamp", *fixedNowMs}};
  }

  const Message* find(const QString& messageId) {
    for (const Message& m : service->conversationsByKey[QStringLiteral("group_") + id].messages) {
      if (m.id == messageId) return &m;
    }
    return nullptr;
  }

  OtherAccount admin, member, outsider;
  QString me, key, id;
};

TEST_F(GroupMessagesTest, SendersAreCheckedAndGapsAskForAnInvite) {
  BrindamelServiceGroups& groups = service->groupsPart();
  receive(member.account(), message(admin.account(), QStringLiteral("forged"), 1));
  receive(outsider.account(), message(outsider.account(), QStringLiteral("outsider"), 1));
  EXPECT_FALSE(find(QStringLiteral("forged")));
  EXPECT_FALSE(find(QStringLiteral("outsider")));

  struct Step {
    const OtherAccount& from;
    const char* id;
    qint64 seq;
    int requests;  // sync requests after the step
  };
  // Each sender counts on its own: one sender's numbers neither hide nor invent another's gap.
  const std::vector<Step> steps = {
      {admin, "m1", 1, 0}, {admin, "m2", 2, 0}, {admin, "m3", 3, 0},
      {member, "n1", 1, 0},  // the member's first number, below the admin's
      {member, "n3", 3, 1},  // the member's 2 was missed, although the admin is past 3
      {admin, "m5", 5, 2},   // the admin's 4 was missed
      {member, "n4", 4, 2},  // the member's next
      {member, "n7", 7, 3},
      {member, "n7", 7, 3},  // a duplicate
  };
  for (const Step& step : steps) {
    receive(step.from.account(), message(step.from.account(), QString::fromLatin1(step.id), step.seq));
    EXPECT_TRUE(find(QString::fromLatin1(step.id))) << step.id;
    EXPECT_EQ(groups.syncRequestsForTesting(), step.requests) << step.id;
  }
  EXPECT_EQ(find(QStringLiteral("m1"))->senderDisplayName, QStringLiteral("Admin"));

  // A clock ahead never dates a message after now; my own copy is mine and sent.
  Json ahead = message(member.account(), QStringLiteral("ahead"), 8);
  ahead["timestamp"] = *fixedNowMs + 3600000;
  receive(member.account(), ahead);
  EXPECT_EQ(toMillis(find(QStringLiteral("ahead"))->timestamp), *fixedNowMs);
  receive(me, message(me, QStringLiteral("own"), 9));
  ASSERT_TRUE(find(QStringLiteral("own")));
  EXPECT_TRUE(find(QStringLiteral("own"))->isMine);
  EXPECT_EQ(find(QStringLiteral("own"))->status, MessageStatus::sent);
}

// A removal replaces the key while messages are on their way: one sealed under the key before
// (its sender had not learned of the removal yet) still opens, and one sealed under a key that
// reaches me only later opens once it arrives. Neither lets a removed member back in.
TEST_F(GroupMessagesTest, MessagesCrossingAKeyChangeAreRead) {
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString first = key;
  auto rotate = [&](const QString& target, qint64 epoch) {
    const QString next = BrindamelServiceGroups::_generateRandomHexKey(32);
    groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), target, epoch, true),
                                      next);
    EXPECT_EQ(service->groupsById[id].groupKeyHex, next);
    return next;
  };
  auto receiveUnder = [&](const QString& sealing, const OtherAccount& from, const char* messageId, qint64 seq) {
    key = sealing;
    receive(from.account(), message(from.account(), QString::fromLatin1(messageId), seq));
  };

  const QString second = rotate(outsider.account(), 2);
  receiveUnder(first, member, "late", 1);
  EXPECT_TRUE(find(QStringLiteral("late"))) << "sealed before the member learned of the new key";

  // The admin's next key reaches me after a message sealed under it.
  const QString third = BrindamelServiceGroups::_generateRandomHexKey(32);
  receiveUnder(third, member, "early", 2);
  EXPECT_FALSE(find(QStringLiteral("early")));
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), outsider.account(), 3, true),
                                    third);
  EXPECT_TRUE(find(QStringLiteral("early"))) << "read once its key arrived";

  // Only a few earlier keys are kept; a member removed reads through none of them.
  QString last = third;
  for (int i = 0; i < BrindamelServiceGroups::kPreviousGroupKeys; ++i) last = rotate(outsider.account(), 4 + i);
  receiveUnder(first, member, "too-old", 3);
  EXPECT_FALSE(find(QStringLiteral("too-old")));
  receiveUnder(second, member, "second", 4);
  EXPECT_FALSE(find(QStringLiteral("second"))) << "beyond the kept keys";
  receiveUnder(last, member, "current", 5);
  EXPECT_TRUE(find(QStringLiteral("current")));
  rotate(member.account(), 20);
  receiveUnder(last, member, "after-removal", 6);
  EXPECT_FALSE(find(QStringLiteral("after-removal"))) << "a removed member's message under a kept key";

  // Waiting for a key ends with my own removal: a later invitation under that key reads none of it.
  const QString future = BrindamelServiceGroups::_generateRandomHexKey(32);
  receiveUnder(future, admin, "waiting", 1);
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), me, 21, true), std::nullopt);
  ASSERT_TRUE(service->groupsById[id].isKicked);
  groups._handleGroupInviteReceived(admin.account(), invite(admin, 1, {admin.account()}, {admin.account(), me}, 22, future));
  ASSERT_FALSE(service->groupsById[id].isKicked);
  EXPECT_EQ(service->groupsById[id].groupKeyHex, future);
  EXPECT_FALSE(find(QStringLiteral("waiting"))) << "sent while I was being removed";
}

// Two admins remove members without seeing each other's removal: the epoch's key comes from both
// removals' keys, but each admin seals its next messages under its own removal's key until it
// hears of the other. That key may never have been my current one (the other removal came
// first), or may come only after the message, or after a later epoch: the message shows in
// each order, and a member removed by one admin and keyed by the other still reads nothing in.
TEST_F(GroupMessagesTest, MessagesUnderOneOfCrossingRemovalsKeysAreRead) {
  BrindamelServiceGroups& groups = service->groupsPart();
  OtherAccount deputy, x, y;
  for (const OtherAccount* account : {&deputy, &x, &y}) {
    ContactAddOptions options;
    options.deviceListJson = account->signedList->encode();
    service->addressBook().addContact(account->account(), QStringLiteral("Contato"), account->account(), options);
  }
  enum class Step { adminRemovesX, deputyRemovesY, deputyRemovesMemberLater, adminWrites, removedYWrites };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the other removal came first", {Step::deputyRemovesY, Step::adminRemovesX, Step::adminWrites, Step::removedYWrites}},
      {"the message came before its removal",
       {Step::deputyRemovesY, Step::adminWrites, Step::removedYWrites, Step::adminRemovesX}},
      {"its removal came first", {Step::adminRemovesX, Step::deputyRemovesY, Step::adminWrites, Step::removedYWrites}},
      {"its removal came after a later epoch",
       {Step::deputyRemovesY, Step::deputyRemovesMemberLater, Step::adminWrites, Step::removedYWrites,
        Step::adminRemovesX}},
  };
  int n = 10;
  for (const Case& c : cases) {
    ++n;
    id = groupIdOf(admin, n);
    const QString first = BrindamelServiceGroups::_generateRandomHexKey(32);
    const QString keyA = BrindamelServiceGroups::_generateRandomHexKey(32);
    const QString keyB = BrindamelServiceGroups::_generateRandomHexKey(32);
    const QString keyLater = BrindamelServiceGroups::_generateRandomHexKey(32);
    groups._handleGroupInviteReceived(
        admin.account(), invite(admin, n, {admin.account(), deputy.account()},
                                {admin.account(), deputy.account(), me, member.account(), x.account(), y.account()}, 1,
                                first));
    ASSERT_TRUE(service->groupsById.contains(id)) << c.name;
    for (const Step step : c.steps) {
      switch (step) {
        case Step::adminRemovesX:
          groups._handleGroupActionReceived(
              admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), x.account(), 2, true, 2, keyA), keyA);
          break;
        case Step::deputyRemovesY:
          groups._handleGroupActionReceived(
              deputy.account(), signedAction(deputy, id, QStringLiteral("kick_member"), y.account(), 2, true, 2, keyB), keyB);
          break;
        case Step::deputyRemovesMemberLater:
          groups._handleGroupActionReceived(
              deputy.account(),
              signedAction(deputy, id, QStringLiteral("kick_member"), member.account(), 3, true, 3, keyLater), keyLater);
          ASSERT_EQ(service->groupsById[id].groupKeyHex, keyLater) << c.name;
          break;
        case Step::adminWrites:
          key = keyA;
          receive(admin.account(), message(admin.account(), QStringLiteral("admin-") + QString::number(n), 1));
          break;
        case Step::removedYWrites:
          key = keyA;
          receive(y.account(), message(y.account(), QStringLiteral("removed-") + QString::number(n), 1));
          break;
      }
    }
    const Group& group = service->groupsById[id];
    EXPECT_FALSE(group.isMember(x.account()) || group.isMember(y.account())) << c.name;
    EXPECT_NE(group.groupKeyHex, keyA) << c.name << ": the epoch's key comes from both removals";
    EXPECT_TRUE(find(QStringLiteral("admin-") + QString::number(n))) << c.name;
    EXPECT_FALSE(find(QStringLiteral("removed-") + QString::number(n))) << c.name;
  }
}

// The earlier key outlives a restart: a message sealed before a removal that reaches me only
// after this device restarted still opens.
TEST_F(GroupMessagesTest, AnEarlierKeyOutlivesARestart) {
  const QString first = key;
  service->groupsPart()._handleGroupActionReceived(
      admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), outsider.account(), 2, true),
      BrindamelServiceGroups::_generateRandomHexKey(32));
  ASSERT_NE(service->groupsById[id].groupKeyHex, first);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  stopService();
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);

  key = first;
  receive(member.account(), message(member.account(), QStringLiteral("late"), 1));
  EXPECT_TRUE(waitUntil([&] { return find(QStringLiteral("late")) != nullptr; }));
}

// A group message can overtake the invitation that brings me its group, or the answer to the
// sync it asks for: a contact's waits for the group and is then read like any other, so the
// member check still holds; a stranger's is not kept at all.
TEST_F(GroupMessagesTest, AMessageBeforeItsInvitationShowsOnceTheInvitationComes) {
  BrindamelServiceGroups& groups = service->groupsPart();
  OtherAccount neighbour;
  ContactAddOptions options;
  options.deviceListJson = neighbour.signedList->encode();
  service->addressBook().addContact(neighbour.account(), QStringLiteral("Vizinho"), neighbour.account(), options);
  const auto shown = [&](const QString& messageId) {
    const auto& messages = service->conversationsByKey[QStringLiteral("group_") + id].messages;
    return std::count_if(messages.begin(), messages.end(), [&](const Message& m) { return m.id == messageId; });
  };
  id = groupIdOf(admin, 2);
  key = BrindamelServiceGroups::_generateRandomHexKey(32);
  struct Case {
    const char* name;
    const OtherAccount& from;
    QString messageId;
    bool kept;
    int shown;
  };
  const std::vector<Case> cases = {
      {"a contact who is a member", admin, QStringLiteral("early"), true, 1},
      {"a member who is no contact", member, QStringLiteral("stranger"), false, 0},
      {"a contact who is no member", neighbour, QStringLiteral("neighbour"), true, 0},
  };
  const int requestsBefore = groups.syncRequestsForTesting();
  int kept = 0;
  for (const Case& c : cases) {
    receive(c.from.account(), message(c.from.account(), c.messageId, 1));
    kept += c.kept ? 1 : 0;
    EXPECT_EQ(groups.messagesBeforeTheirGroupForTesting(), kept) << c.name;
    EXPECT_EQ(groups.syncRequestsForTesting() - requestsBefore, kept) << c.name << ": asks whom it keeps";
  }
  ASSERT_FALSE(service->groupsById.contains(id));

  groups._handleGroupInviteReceived(admin.account(), invite(admin, 2, {admin.account()}, {admin.account(), me, member.account()}, 1, key));
  ASSERT_TRUE(service->groupsById.contains(id));
  for (const Case& c : cases) EXPECT_EQ(shown(c.messageId), c.shown) << c.name;
  EXPECT_EQ(groups.messagesBeforeTheirGroupForTesting(), 0);
  // The sender resends it with the invitation; it still shows once, and the sender's next number
  // follows without a gap.
  const int requestsAfter = groups.syncRequestsForTesting();
  receive(admin.account(), message(admin.account(), QStringLiteral("early"), 1));
  receive(admin.account(), message(admin.account(), QStringLiteral("next"), 2));
  EXPECT_EQ(shown(QStringLiteral("early")), 1);
  EXPECT_EQ(shown(QStringLiteral("next")), 1);
  EXPECT_EQ(groups.syncRequestsForTesting(), requestsAfter);
}

// A member's addition can reach me after its first messages: the admin's copy of the change for
// this device waits in the admin's queue while the admin is down, and the newcomer writes at once
// (service seed 101: a's second device dropped c's message for good). They wait for the addition,
// also across a restart, and are read once it comes. One who left keeps the key: its late
// message stays out, also when it is added again later.
TEST_F(GroupMessagesTest, AMessageBeforeItsSendersAdditionShowsOnceTheAdditionComes) {
  OtherAccount newcomer;
  receive(newcomer.account(), message(newcomer.account(), QStringLiteral("early"), 1));
  EXPECT_FALSE(find(QStringLiteral("early")));
  service->groupsPart()._handleGroupActionReceived(
      member.account(), signedAction(member, id, QStringLiteral("leave_group"), member.account(), 1, false, 1), std::nullopt);
  ASSERT_FALSE(service->groupsById[id].isMember(member.account()));
  receive(member.account(), message(member.account(), QStringLiteral("late"), 1));

  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  stopService();
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  EXPECT_FALSE(find(QStringLiteral("early")));

  BrindamelServiceGroups& groups = service->groupsPart();
  groups._handleGroupActionReceived(
      admin.account(), signedAction(admin, id, QStringLiteral("add_member"), newcomer.account(), 1, false, 2), std::nullopt);
  ASSERT_TRUE(service->groupsById[id].isMember(newcomer.account()));
  EXPECT_TRUE(find(QStringLiteral("early"))) << "read once the addition came";
  groups._handleGroupActionReceived(
      admin.account(), signedAction(admin, id, QStringLiteral("add_member"), member.account(), 1, false, 3), std::nullopt);
  ASSERT_TRUE(service->groupsById[id].isMember(member.account()));
  EXPECT_FALSE(find(QStringLiteral("late"))) << "sent by one who had left";
}

// However many group ids a contact makes up, and however large its messages, what waits for
// unknown groups stays within its limits: the group heard of least recently, and the oldest
// messages of each, make room. A stranger pushes nothing out.
TEST_F(GroupMessagesTest, MessagesForUnknownGroupsStayBounded) {
  BrindamelServiceGroups& groups = service->groupsPart();
  constexpr int kGroups = BrindamelServiceGroups::kWaitingUnknownGroups;
  constexpr int kPerGroup = BrindamelServiceGroups::kWaitingGroupMessages;
  const auto name = [](int n, int i) { return QStringLiteral("g%1-m%2").arg(n).arg(i); };
  const auto flood = [&](const OtherAccount& from, int firstGroup, int groupCount, int perGroup, qsizetype textBytes) {
    for (int n = firstGroup; n < firstGroup + groupCount; ++n) {
      id = groupIdOf(admin, n);
      for (int i = 1; i <= perGroup; ++i) {
        Json m = message(from.account(), name(n, i), i);
        m["text"] = std::string(std::size_t(textBytes), 'x');
        receive(from.account(), m);
      }
    }
  };
  const auto shownOf = [&](int n) {
    id = groupIdOf(admin, n);
    groups._handleGroupInviteReceived(admin.account(), invite(admin, n, {admin.account()}, {admin.account(), me}, 1, key));
    EXPECT_TRUE(service->groupsById.contains(id)) << n;
    QStringList ids;
    for (const Message& m : service->conversationsByKey[QStringLiteral("group_") + id].messages) {
      if (m.senderId != QLatin1String("system")) ids.append(m.id);
    }
    return ids;
  };

  flood(admin, 10, kGroups + 3, kPerGroup + 5, 16);
  EXPECT_EQ(groups.messagesBeforeTheirGroupForTesting(), kGroups * kPerGroup);
  flood(outsider, 100, kGroups + 1, 2, 16);
  EXPECT_EQ(groups.messagesBeforeTheirGroupForTesting(), kGroups * kPerGroup) << "a stranger's are not kept";
  EXPECT_TRUE(shownOf(10).isEmpty()) << "the group heard of first was pushed out";
  const QStringList last = shownOf(10 + kGroups + 2);
  ASSERT_EQ(last.size(), kPerGroup);
  EXPECT_FALSE(last.contains(name(10 + kGroups + 2, 5))) << "its oldest made room";
  EXPECT_TRUE(last.contains(name(10 + kGroups + 2, 6)));
  EXPECT_TRUE(last.contains(name(10 + kGroups + 2, kPerGroup + 5)));

  // A megabyte each: all the groups together stay within one room's bytes.
  constexpr qsizetype kLarge = 1024 * 1024;
  flood(admin, 200, kGroups, 3, kLarge);
  const int large = groups.messagesBeforeTheirGroupForTesting();
  EXPECT_GT(large, 0);
  EXPECT_LE(large * kLarge, BrindamelServiceGroups::kWaitingGroupBytes);
  EXPECT_EQ(shownOf(200 + kGroups - 1).size(), 3) << "the group heard of last keeps its own";
}

// The system lines of membership changes name the member: the contact's name, else the name its
// group messages carried (after a restart too), else the key's short form.
TEST_F(GroupMessagesTest, SystemLinesNameTheMember) {
  const QString conversation = QStringLiteral("group_") + id;
  auto lastLine = [&] { return service->conversationsByKey[conversation].messages.back().content; };
  const QString shortOutsider = QStringLiteral("Peer ") + outsider.account().left(6) + QStringLiteral("...");

  Json named = message(member.account(), QStringLiteral("n1"), 1);
  named["sender_display_name"] = " Bia ";
  receive(member.account(), named);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  stopService();
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  ASSERT_TRUE(service->groupsById.contains(id));

  BrindamelServiceGroups& groups = service->groupsPart();
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("add_member"), outsider.account(), 1), std::nullopt);
  EXPECT_EQ(lastLine(), QStringLiteral("➕ ") + shortOutsider + QStringLiteral(" foi adicionado ao grupo."));
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("promote_admin"), outsider.account(), 1), std::nullopt);
  EXPECT_EQ(lastLine(), QStringLiteral("👑 ") + shortOutsider + QStringLiteral(" foi promovido a administrador."));
  key = BrindamelServiceGroups::_generateRandomHexKey(32);
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), member.account(), 2, true), key);
  // Names the members gave themselves are marked as theirs.
  EXPECT_EQ(lastLine(), QStringLiteral("~Bia foi removido do grupo."));
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("leave_group"), admin.account(), 2), std::nullopt);
  EXPECT_EQ(lastLine(), QStringLiteral("👋 Admin saiu do grupo."));
  // A member's own leave names it too, as it names itself in its messages.
  Json again = message(outsider.account(), QStringLiteral("o1"), 1);
  again["sender_display_name"] = "Caio";
  receive(outsider.account(), again);
  groups._handleGroupActionReceived(outsider.account(), signedAction(outsider, id, QStringLiteral("leave_group"), outsider.account(), 2), std::nullopt);
  EXPECT_EQ(lastLine(), QStringLiteral("👋 ~Caio saiu do grupo."));
}

// Caught up late, a change stands among the messages where it was made: before a message written
// after it that came in first, at the time its envelope was sent.
TEST_F(GroupMessagesTest, AChangeCaughtUpLateStandsAtTheTimeItWasSent) {
  const QString x = service->deviceKeys->x25519PublicHex;
  const qint64 sentAt = QDateTime::currentMSecsSinceEpoch();
  const Json packet{{"type", "group_action"},
                    {"payload", signedAction(admin, id, QStringLiteral("add_member"), outsider.account(), 1)}};
  const QString envelope = admin.seal(packet, x);
  *fixedNowMs = sentAt + 60'000;
  Json later = message(member.account(), QStringLiteral("depois"), 1);
  later["timestamp"] = sentAt + 30'000;
  receive(member.account(), later);
  ASSERT_TRUE(find(QStringLiteral("depois")));

  await(service->protocol()._handleRelayEnvelopes(
      relay->url(), {RelayEnvelope{QStringLiteral("e1"), admin.relayPayload(envelope, x)}}));
  const std::vector<Message>& messages = service->conversationsByKey[QStringLiteral("group_") + id].messages;
  const auto line = std::find_if(messages.begin(), messages.end(), [](const Message& m) {
    return m.senderId == QStringLiteral("system") && m.content.endsWith(QStringLiteral(" foi adicionado ao grupo."));
  });
  ASSERT_NE(line, messages.end());
  const auto written = std::find_if(messages.begin(), messages.end(),
                                    [](const Message& m) { return m.id == QStringLiteral("depois"); });
  EXPECT_LT(line - messages.begin(), written - messages.begin()) << "the change was made before the message";
  EXPECT_GE(toMillis(line->timestamp), sentAt);
  EXPECT_LT(toMillis(line->timestamp), sentAt + 30'000);
}

// Packets handled together each place their lines at their own sent time, also one whose
// handling waits (for the disk) while the next is handled, and whose line comes after the wait.
TEST_F(GroupMessagesTest, EachPacketsLinesStandAtItsOwnTimeWhileAnotherIsHandled) {
  const QString x = service->deviceKeys->x25519PublicHex;
  const DeviceKeys sibling = DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed());
  DeviceInfo info;
  info.id = sibling.deviceId;
  info.x = sibling.x25519PublicHex;
  info.n = QStringLiteral("Irmão");
  info.t = now();
  const SignedDeviceList mine = SignedDeviceList::sign(service->bridge, service->identity->secretSeedHex,
                                                       service->myDeviceList->list().withDevice(info));
  await(service->protocol()._setMyDeviceList(mine));

  // My other device left the group; the admin renamed it.
  const qint64 sentAt = QDateTime::currentMSecsSinceEpoch();
  const QString left = *SecureEnvelope::seal(BrindamelFFI::instance(), me, sibling, mine,
                                             Json{{"type", "sync"}, {"what", "group_left"}, {"group_id", toUtf8(id)}}, x);
  GroupAction rename;
  rename.action = QStringLiteral("update_info");
  rename.groupId = id;
  rename.actorPubkey = admin.account();
  rename.newName = QStringLiteral("Novo nome");
  rename.epoch = 1;
  rename.order = 1;
  rename.signature = *BrindamelFFI::instance().signMessage(admin.identity.secretSeedHex, rename.canonicalData());
  const QString renamed = admin.seal(Json{{"type", "group_action"}, {"payload", rename.toJson()}}, x);
  const QString fromSibling = BrindamelFFI::instance()
                                  .encrypt(x, toJsonText(Json{{"type", "v2"},
                                                              {"sender_pubkey", toUtf8(sibling.x25519PublicHex)},
                                                              {"envelope", toUtf8(left)}}))
                                  .value_or(QString());
  // Handled a minute after they were sent, in one batch.
  *fixedNowMs = sentAt + 60'000;
  await(service->protocol()._handleRelayEnvelopes(relay->url(), {RelayEnvelope{QStringLiteral("e1"), fromSibling},
                                                                 RelayEnvelope{QStringLiteral("e2"), admin.relayPayload(renamed, x)}}));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  ASSERT_TRUE(service->groupsById.value(id).isKicked);
  const std::vector<Message>& messages = service->conversationsByKey[QStringLiteral("group_") + id].messages;
  auto lineTime = [&](const QString& text) -> std::optional<qint64> {
    const auto line = std::find_if(messages.begin(), messages.end(), [&](const Message& m) {
      return m.senderId == QStringLiteral("system") && m.content == text;
    });
    return line == messages.end() ? std::nullopt : std::optional<qint64>(toMillis(line->timestamp));
  };
  for (const QString& text : {QStringLiteral("Você saiu deste grupo."),
                              QStringLiteral("✏️ Nome do grupo alterado para \"Novo nome\".")}) {
    const std::optional<qint64> at = lineTime(text);
    ASSERT_TRUE(at) << text.toStdString();
    EXPECT_GE(*at, sentAt) << text.toStdString();
    EXPECT_LT(*at, sentAt + 30'000) << text.toStdString() << ": at the time it was sent, not when it came";
  }
}

TEST_F(GroupMessagesTest, EditsAndDeletionsKeepTheirRules) {
  receive(member.account(), message(member.account(), QStringLiteral("a"), 1));
  receive(member.account(), message(member.account(), QStringLiteral("b"), 2));
  receive(admin.account(), message(admin.account(), QStringLiteral("c"), 3));
  const QString system = service->conversationsByKey[QStringLiteral("group_") + id].messages.front().id;

  auto edit = [&](const OtherAccount& by, const char* messageId) {
    receive(by.account(), Json{{"op", "edit"}, {"actor_pubkey", toUtf8(by.account())},
                               {"message_id", messageId}, {"text", " novo "}});
  };
  edit(admin, "a");
  EXPECT_EQ(find(QStringLiteral("a"))->content, QStringLiteral("oi")) << "an edit by another member";
  *fixedNowMs += 1201000;
  edit(member, "a");
  EXPECT_EQ(find(QStringLiteral("a"))->content, QStringLiteral("oi")) << "an edit after 1,201 s";
  *fixedNowMs -= 1201000;
  edit(member, "a");
  EXPECT_EQ(find(QStringLiteral("a"))->content, QStringLiteral("novo"));
  EXPECT_TRUE(find(QStringLiteral("a"))->isEdited);

  auto remove = [&](const OtherAccount& by, QStringList ids) {
    Json list = Json::array();
    for (const QString& m : ids) list.push_back(toUtf8(m));
    receive(by.account(), Json{{"op", "delete"}, {"actor_pubkey", toUtf8(by.account())}, {"message_ids", list}});
  };
  remove(member, {QStringLiteral("c")});
  EXPECT_FALSE(find(QStringLiteral("c"))->isDeleted) << "a member deletes only its own";
  remove(admin, {QStringLiteral("b"), system});
  EXPECT_TRUE(find(QStringLiteral("b"))->isDeleted) << "an admin deletes another's";
  EXPECT_FALSE(find(system)->isDeleted) << "system messages stay";
}

TEST_F(GroupMessagesTest, ReceivedAttachmentsExpiryViewOnceAndQuotes) {
  Json original = message(admin.account(), QStringLiteral("orig"), 1);
  original["text"] = "original";
  receive(admin.account(), original);
  BlobRef ref;
  ref.u = relay->url();
  ref.i = QString(64, QLatin1Char('a'));
  ref.p = 1000;
  ref.n = 1;
  ref.s = BlobRef::partBodyBytes(0, ref.p);
  ref.k = QString(64, QLatin1Char('b'));
  ref.h = QString(64, QLatin1Char('c'));
  Json badBlob = ref.toJson();
  badBlob["n"] = 2;

  struct Case {
    const char* id;
    const OtherAccount* from;  // none: my own other device
    Json fields;
    bool stored;
    std::function<void(const Message&)> check = {};
  };
  const QString convKey = QStringLiteral("group_") + id;
  const std::vector<Case> cases = {
      {"blob", &admin, Json{{"attachment_type", "video"}, {"blob", ref.toJson()}, {"media_duration", 12}}, true,
       [&](const Message& m) {
         EXPECT_TRUE(m.hasMedia);
         EXPECT_FALSE(m.mediaBytes);
         EXPECT_EQ(m.mediaDurationSeconds, 12);
         EXPECT_EQ(service->blobs().pendingBlob(convKey, QStringLiteral("blob")), ref);
       }},
      {"bad blob", &admin, Json{{"attachment_type", "video"}, {"blob", badBlob}}, true,
       [&](const Message& m) {
         EXPECT_FALSE(m.hasMedia);
         EXPECT_FALSE(service->blobs().pendingBlob(convKey, QStringLiteral("bad blob")));
       }},
      {"inline", &admin, Json{{"attachment_type", "image"}, {"media_b64", QByteArray(1228800, 'x').toBase64().toStdString()}}, true,
       [](const Message& m) { EXPECT_EQ(m.mediaBytes->size(), 1228800); }},
      {"too large", &admin, Json{{"attachment_type", "image"}, {"media_b64", QByteArray(1228801, 'x').toBase64().toStdString()}}, true,
       [](const Message& m) {
         EXPECT_FALSE(m.mediaBytes);
         EXPECT_FALSE(m.hasMedia);
       }},
      {"expired", &admin, Json{{"timestamp", *fixedNowMs - 10000}, {"expires_in_seconds", 5}}, false},
      {"expiring", &admin, Json{{"expires_in_seconds", 3600}}, true,
       [](const Message& m) { EXPECT_EQ(m.expiresInSeconds, 3600); }},
      {"view once", &admin, Json{{"is_view_once", true}}, true,
       [](const Message& m) {
         EXPECT_TRUE(m.isViewOnce);
         EXPECT_FALSE(m.isOpened);
         EXPECT_EQ(m.content, QStringLiteral("oi"));
       }},
      {"my view once", nullptr, Json{{"is_view_once", true}}, true,
       [](const Message& m) {
         EXPECT_TRUE(m.isOpened);
         EXPECT_TRUE(m.content.isEmpty());
       }},
      {"quote", &member, Json{{"reply_to_id", "orig"}, {"reply_to_sender", "Forjado"}, {"reply_to_text", "falso"}}, true,
       [](const Message& m) {
         EXPECT_EQ(m.replyToId, QStringLiteral("orig"));
         EXPECT_EQ(m.replyToSender, QStringLiteral("Admin"));
         EXPECT_EQ(m.replyToText, QStringLiteral("original"));
       }},
      {"unknown quote", &member, Json{{"reply_to_id", "nada"}, {"reply_to_sender", std::string(70, 's')}}, true,
       [](const Message& m) { EXPECT_EQ(m.replyToSender, QString(64, QLatin1Char('s')) + QStringLiteral("…")); }},
      {"a mistyped flag", &admin, Json{{"is_view_once", "sim"}}, false},
  };
  qint64 seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const QString from = c.from ? c.from->account() : me;
    Json inner = message(from, QString::fromLatin1(c.id), ++seq);
    inner.update(c.fields);
    receive(from, inner);
    const Message* stored = find(QString::fromLatin1(c.id));
    ASSERT_EQ(stored != nullptr, c.stored);
    if (stored && c.check) c.check(*stored);
  }
}

TEST_F(GroupMessagesTest, SentMessagesCarryTheirFieldsOnce) {
  BrindamelServiceGroups& groups = service->groupsPart();
  inbox(admin.device);
  const QString convKey = QStringLiteral("group_") + id;
  BlobRef ref;
  ref.u = relay->url();
  ref.i = QString(64, QLatin1Char('d'));
  ref.p = 700000;
  ref.n = 1;
  ref.s = BlobRef::partBodyBytes(0, ref.p);
  ref.k = QString(64, QLatin1Char('e'));
  ref.h = QString(64, QLatin1Char('f'));
  const QByteArray bytes(700000, 'v');

  GroupMessageOptions large{.attachmentName = QStringLiteral("filme.mp4"), .attachmentType = QStringLiteral("video"),
                            .blob = ref, .mediaBytes = bytes, .mediaDurationSeconds = 30};
  const QString big = groups.sendGroupMessage(id, QString(), large);
  GroupMessageOptions once{.expiresInSeconds = 60, .isViewOnce = true, .replyToId = QStringLiteral("big"),
                           .replyToSender = QStringLiteral("Você"), .replyToText = QStringLiteral("filme")};
  const QString secret = groups.sendGroupMessage(id, QStringLiteral("segredo"), once);
  EXPECT_TRUE(groups.sendGroupMessage(id, QStringLiteral("   ")).isEmpty()) << "no text and no attachment";
  ASSERT_FALSE(big.isEmpty());
  ASSERT_FALSE(secret.isEmpty());

  EXPECT_EQ(find(big)->mediaBytes, bytes) << "the sender sees the file at once";
  EXPECT_EQ(find(big)->mediaDurationSeconds, 30);
  EXPECT_TRUE(find(secret)->isOpened) << "my view-once copy is consumed once sent";
  EXPECT_TRUE(find(secret)->content.isEmpty());
  EXPECT_EQ(find(secret)->expiresInSeconds, 60);

  std::vector<Json> sent;
  ASSERT_TRUE(waitUntil([&] {
    for (const OpenedPacket& packet : inbox(admin.device)) {
      if (packet.p.value("type", std::string()) != "group_message") continue;
      const QString envelope = fromUtf8(packet.p["payload"]["envelope"].get<std::string>());
      sent.push_back(Json::parse(BrindamelFFI::instance().decryptSymmetric(key, envelope)->toStdString()));
    }
    return sent.size() >= 2;
  }, std::chrono::seconds(60)));
  ASSERT_EQ(sent.size(), 2u);
  // The two deposits run side by side; the counter tells their order.
  std::sort(sent.begin(), sent.end(), [](const Json& x, const Json& y) { return x["seq"] < y["seq"]; });
  EXPECT_EQ(sent[0]["blob"], ref.toJson());
  EXPECT_TRUE(sent[0]["media_b64"].is_null()) << "the blob carries the file";
  EXPECT_EQ(sent[0]["media_duration"], 30);
  EXPECT_FALSE(sent[0].contains("reply_to_id"));
  EXPECT_EQ(sent[1]["text"], "segredo") << "receivers get the content";
  EXPECT_EQ(sent[1]["is_view_once"], true);
  EXPECT_EQ(sent[1]["expires_in_seconds"], 60);
  EXPECT_EQ(sent[1]["reply_to_id"], "big");
  EXPECT_FALSE(sent[1].contains("blob"));
  EXPECT_EQ(sent[0]["seq"].get<int>() + 1, sent[1]["seq"].get<int>());
}

// A group message's copies are queued before it returns: a sender stopped while no relay
// answers delivers each copy once after its restart.
TEST_F(GroupRestartTest, GroupMessagesOutliveAStopBeforeAnyRelayTookThem) {
  OtherAccount b, c;
  const std::optional<Group> made = startWithGroupOf(b, c);
  ASSERT_TRUE(made);
  inbox(b.device);
  inbox(c.device);

  relay->kill();
  const QString id = service->groupsPart().sendGroupMessage(made->id, QStringLiteral("guardada"));
  ASSERT_FALSE(id.isEmpty());
  EXPECT_TRUE(service->outbox->holds(b.device.deviceId)) << "queued before the message was shown";
  EXPECT_TRUE(service->outbox->holds(c.device.deviceId));
  stopService();

  ASSERT_TRUE(relay->start());
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  const std::vector<Message> messages = service->conversationsByKey.value(QStringLiteral("group_") + made->id).messages;
  EXPECT_TRUE(std::any_of(messages.cbegin(), messages.cend(), [&](const Message& m) { return m.id == id; }));
  std::map<const OtherAccount*, int> copies;
  auto collect = [&] {
    for (const OtherAccount* member : {&b, &c}) {
      for (const OpenedPacket& packet : inbox(member->device)) {
        copies[member] += packet.p.value("type", std::string()) == "group_message" ? 1 : 0;
      }
    }
  };
  EXPECT_TRUE(waitUntil([&] {
    collect();
    return copies[&b] > 0 && copies[&c] > 0 && service->outbox->isEmpty();
  }, std::chrono::seconds(60)));
  collect();
  EXPECT_EQ(copies[&b], 1);
  EXPECT_EQ(copies[&c], 1);
}

// A group message is stored, as pending, before its copies are queued. A stop right after the
// send, when no later save lands, keeps it; the copies a stop left out go again after the
// restart, and copies already queued are not sent twice. Each member gets it, once when
// nothing was lost (with a lost copy the others may get theirs twice: a receiver keeps one).
class GroupMessageStopTest : public GroupRestartTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GroupMessageStopTest, AGroupMessageIsStoredAsPendingBeforeItsCopiesAreQueued) {
  const bool aCopyLost = GetParam();  // a stop fell between the two members' copies
  OtherAccount b, cMember;
  const std::optional<Group> made = startWithGroupOf(b, cMember);
  ASSERT_TRUE(made);
  inbox(b.device);
  inbox(cMember.device);
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  relay->kill();  // the copies stay queued where the test can see them

  const QString key = QStringLiteral("group_") + made->id;
  const int runs = service->persistence().messageSaveRunsForTesting();
  const QString id = service->groupsPart().sendGroupMessage(made->id, QStringLiteral("guardada"));
  ASSERT_FALSE(id.isEmpty());
  // Nothing saved from here on lands, as after a kill.
  service->persistence().setMessageSaveFailureForTesting(true);
  EXPECT_GT(service->persistence().messageSaveRunsForTesting(), runs) << "its save started before it returned";
  const std::vector<Message> snapshot = service->persistence()._messagesSnapshot().value(key);
  const auto shown = std::find_if(snapshot.cbegin(), snapshot.cend(), [&](const Message& m) { return m.id == id; });
  ASSERT_NE(shown, snapshot.cend()) << "kept out of the saves";
  EXPECT_EQ(shown->status, MessageStatus::pending) << "not sent before its copies are queued";
  EXPECT_TRUE(service->outbox->holds(b.device.deviceId)) << "its copies' writes started before it returned";
  EXPECT_TRUE(service->outbox->holds(cMember.device.deviceId));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  if (aCopyLost) {
    for (const OutboxItem& item : service->outbox->items()) {
      if (item.d == cMember.device.deviceId) await(service->outbox->remove(item.id));
    }
  }
  stopService();

  ASSERT_TRUE(relay->start());
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  const std::vector<Message> messages = service->conversationsByKey.value(key).messages;
  EXPECT_TRUE(std::any_of(messages.cbegin(), messages.cend(), [&](const Message& m) { return m.id == id; }))
      << "lost from my own history";
  std::map<const OtherAccount*, int> copies;
  auto collect = [&] {
    for (const OtherAccount* member : {&b, &cMember}) {
      for (const OpenedPacket& packet : inbox(member->device)) {
        copies[member] += packet.p.value("type", std::string()) == "group_message" ? 1 : 0;
      }
    }
  };
  EXPECT_TRUE(waitUntil([&] {
    collect();
    return copies[&b] > 0 && copies[&cMember] > 0 && service->outbox->isEmpty() &&
           service->backgroundTasksForTesting() == 0;
  }, std::chrono::seconds(60)));
  collect();
  EXPECT_EQ(copies[&cMember], 1);
  if (!aCopyLost) {
    EXPECT_EQ(copies[&b], 1);
  }
  const std::vector<Message> after = service->conversationsByKey.value(key).messages;
  const auto now = std::find_if(after.cbegin(), after.cend(), [&](const Message& m) { return m.id == id; });
  EXPECT_TRUE(now != after.cend() && now->status == MessageStatus::sent);
}

INSTANTIATE_TEST_SUITE_P(Stops, GroupMessageStopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("ACopyLost") : std::string("EveryCopyQueued");
                         });

// A group message the outbox cannot hold stays visibly not sent, also after a restart, and
// goes once the outbox has room at the next start.
TEST_F(GroupRestartTest, AGroupMessageTheOutboxRefusesStaysPending) {
  OtherAccount b, c;
  const std::optional<Group> made = startWithGroupOf(b, c);
  ASSERT_TRUE(made);
  inbox(b.device);
  service->relay().updateMailboxSettings(false);
  for (int i = 0; i < RelayOutbox::kMaxItems; ++i) {
    await(service->outbox->enqueue(QStringLiteral("alguém"), QStringLiteral("aparelho"), QStringLiteral("x"),
                                   QStringLiteral("e"), std::nullopt, 3600, /*dueNow=*/false, /*keep=*/true));
  }
  const QString key = QStringLiteral("group_") + made->id;
  const QString id = service->groupsPart().sendGroupMessage(made->id, QStringLiteral("sem lugar"));
  ASSERT_FALSE(id.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  auto status = [&]() -> std::optional<MessageStatus> {
    const std::vector<Message> messages = service->conversationsByKey.value(key).messages;
    for (const Message& m : messages) {
      if (m.id == id) return m.status;
    }
    return std::nullopt;
  };
  EXPECT_EQ(status(), MessageStatus::pending);
  await(service->outbox->clear());
  service->relay().updateMailboxSettings(true);
  stopService();

  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  EXPECT_TRUE(status().has_value()) << "stored while refused";
  int copies = 0;
  EXPECT_TRUE(waitUntil([&] {
    for (const OpenedPacket& packet : inbox(b.device)) copies += packet.p.value("type", std::string()) == "group_message";
    return copies > 0 && status() == MessageStatus::sent;
  }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace brindamel::testing

namespace brindamel::testing {
namespace {

// Invitations through the incoming road, sealed by their senders.
class GroupCreatorTest : public GroupsTest {
 protected:
  void SetUp() override {
    GroupsTest::SetUp();
    startService();
    me = service->accountKey();
    for (const OtherAccount* account : {&creator, &squatter, &forger}) addContact(*account);
  }
  void deliverInvite(const OtherAccount& from, const Json& payload) {
    const QString envelope = from.seal(Json{{"type", "group_invite"}, {"payload", payload}},
                                       service->deviceKeys->x25519PublicHex);
    ASSERT_TRUE(service->protocol()._onSecurePacket(QStringLiteral("mailbox"), envelope));
    ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  }
  static QString signature(const OtherAccount& signer, const QString& id, const QString& creatorKey) {
    return *BrindamelFFI::instance().signMessage(signer.identity.secretSeedHex,
                                                 GroupCreation::signedText(id, creatorKey));
  }

  OtherAccount creator, squatter, forger;
  QString me;
  const QString realKey = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString otherKey = BrindamelServiceGroups::_generateRandomHexKey(32);
};

TEST_F(GroupCreatorTest, AMemberWhoKnowsTheIdCannotTakeTheGroup) {
  const QString id = groupIdOf(creator, 1);
  const Json real = invite(creator, 1, {creator.account()}, {creator.account(), squatter.account(), me}, 2, realKey);
  Json copied = real;  // the creator's proof, the squatter's own key, members and admins
  copied["admin_pubkeys"] = keys({squatter.account()});
  copied["member_pubkeys"] = keys({squatter.account(), me});
  copied["group_key"] = toUtf8(otherKey);
  copied["epoch"] = 50;

  Json hisOwn = copied;  // the squatter names himself creator and signs the id
  hisOwn["creator_pubkey"] = toUtf8(squatter.account());
  hisOwn["creator_sig"] = toUtf8(signature(squatter, id, squatter.account()));
  Json bare = hisOwn;  // no proof at all, as invitations were before
  bare.erase("creator_salt");
  bare.erase("creator_sig");
  for (const Json& refused : {hisOwn, bare}) {
    deliverInvite(squatter, refused);
    EXPECT_FALSE(service->groupsById.contains(id));
  }

  // With the creator's proof but no first record it signed, only the creator is taken at its word.
  deliverInvite(squatter, copied);
  EXPECT_FALSE(service->groupsById.contains(id));
  deliverInvite(creator, real);
  ASSERT_TRUE(service->groupsById.contains(id));
  EXPECT_EQ(service->groupsById[id].creatorPubkey, creator.account());
  EXPECT_EQ(service->groupsById[id].groupKeyHex, realKey);
  EXPECT_EQ(service->groupsById[id].adminPubkeys, QStringList{creator.account()});
  EXPECT_EQ(service->groupsById[id].epoch, 2);
  copied["epoch"] = 51;
  deliverInvite(squatter, copied);
  EXPECT_EQ(service->groupsById[id].groupKeyHex, realKey) << "no admin of the real group";

  // The proof is kept with the group and goes out with my own invitations.
  await(service->persistence()._saveGroups());
  std::optional<Group> stored;
  for (const Group& group : await(service->_repo().loadGroups())) {
    if (group.id == id) stored = group;
  }
  ASSERT_TRUE(stored && stored->creatorProof);
  EXPECT_TRUE(GroupCreation::verify(service->bridge, id, creator.account(), *stored->creatorProof));
  const Json answer = service->groupsPart()._invitePayload(*stored, me);
  EXPECT_EQ(answer["creator_sig"], real["creator_sig"]);
}

// A member holds the creator's proof and first record, as every invitation carries them. His own
// invitation naming himself admin at a later epoch with a key of his own is refused, in each
// form it can take, and the creator's invitation at epoch 1 is then taken. An admin's
// invitation is taken when the changes it carries reach its admins and key from the first record.
TEST_F(GroupCreatorTest, AdminsAndKeyOfANewGroupAreReachedFromTheCreator) {
  const QString id = groupIdOf(creator, 1);
  const QStringList members{creator.account(), squatter.account(), me};
  auto firstSigned = [&](Json payload) {
    GroupCreationProof proof = *GroupCreation::fromInvite(payload);
    EXPECT_TRUE(GroupCreation::signFirstRecord(service->bridge, id, creator.account(), creator.identity.secretSeedHex,
                                               realKey, members, proof));
    GroupCreation::addToInvite(payload, proof);
    return payload;
  };
  // A record from a copy, with signed changes after it; the key of the newest removal goes along.
  auto carrying = [&](Json payload, const QStringList& admins, qint64 epoch, const QList<std::pair<Json, QString>>& changes) {
    GroupMembership held = GroupMembership::fromRecord(members, admins, std::nullopt, epoch, GroupMembership::recordStamp(epoch));
    for (const auto& [action, key] : changes) {
      held.add(*GroupChange::from(GroupAction::fromJson(action), key.isEmpty() ? std::nullopt : std::optional(key)));
    }
    Json out = held.toJson(/*withKeys=*/true);
    payload["membership"] = out;
    return payload;
  };
  const Json real = firstSigned(invite(creator, 1, {creator.account()}, members, 1, realKey));
  Json claimed = real;
  claimed["admin_pubkeys"] = keys({creator.account(), squatter.account()});
  claimed["epoch"] = 9;
  claimed["group_key"] = toUtf8(otherKey);
  Json withoutFirst = claimed;
  withoutFirst.erase("creator_first_key");
  withoutFirst.erase("creator_first_sig");
  const Json selfKick = signedAction(squatter, id, QStringLiteral("kick_member"), forger.account(), 9, true, 5, otherKey);
  const Json selfPromote = signedAction(squatter, id, QStringLiteral("promote_admin"), squatter.account(), 1, false, 4);
  const Json realKick = signedAction(creator, id, QStringLiteral("kick_member"), forger.account(), 2, true, 2, realKey);
  const std::vector<std::pair<const char*, Json>> forged{
      {"a whole record naming him", claimed},
      {"without the first record", withoutFirst},
      {"his own removal under a record naming him", carrying(claimed, {creator.account(), squatter.account()}, 1,
                                                              {{selfKick, otherKey}})},
      {"his own promotion and removal", carrying(claimed, {creator.account()}, 1,
                                                 {{selfPromote, {}}, {selfKick, otherKey}})},
      {"his key under the creator's removal", carrying(claimed, {creator.account()}, 1, {{realKick, otherKey}})},
  };
  for (const auto& [what, payload] : forged) {
    deliverInvite(squatter, payload);
    EXPECT_FALSE(service->groupsById.contains(id)) << what;
  }

  deliverInvite(creator, real);
  ASSERT_TRUE(service->groupsById.contains(id));
  EXPECT_EQ(service->groupsById[id].adminPubkeys, QStringList{creator.account()});
  EXPECT_EQ(service->groupsById[id].groupKeyHex, realKey);
  EXPECT_EQ(service->groupsById[id].epoch, 1);
  // What it takes is what goes out with my own invitations.
  const Json mine = service->groupsPart()._invitePayload(service->groupsById[id], me);
  EXPECT_EQ(mine["creator_first_sig"], real["creator_first_sig"]);

  // Elsewhere: promoted by the creator, the squatter removes a member with a new key and invites.
  const QString id2 = groupIdOf(creator, 2);
  auto secondFirst = [&](Json payload) {
    GroupCreationProof proof = *GroupCreation::fromInvite(payload);
    EXPECT_TRUE(GroupCreation::signFirstRecord(service->bridge, id2, creator.account(), creator.identity.secretSeedHex,
                                               realKey, members, proof));
    GroupCreation::addToInvite(payload, proof);
    return payload;
  };
  Json byAdmin = secondFirst(invite(creator, 2, {creator.account(), squatter.account()}, members, 2, otherKey));
  byAdmin = carrying(byAdmin, {creator.account()}, 1,
                     {{signedAction(creator, id2, QStringLiteral("promote_admin"), squatter.account(), 1, false, 1), {}},
                      {signedAction(squatter, id2, QStringLiteral("kick_member"), forger.account(), 2, true, 2, otherKey),
                       otherKey}});
  deliverInvite(squatter, byAdmin);
  ASSERT_TRUE(service->groupsById.contains(id2));
  EXPECT_EQ(service->groupsById[id2].adminPubkeys, (QStringList{creator.account(), squatter.account()}));
  EXPECT_EQ(service->groupsById[id2].groupKeyHex, otherKey);
}

TEST_F(GroupCreatorTest, AnInvitationCannotNameACreatorWhoNeverMadeTheGroup) {
  const QStringList members{creator.account(), forger.account(), me};
  // A new id under the creator's key, with the creator as sole admin, signed by the forger.
  Json forged = invite(creator, 2, {creator.account()}, members, 1, otherKey);
  forged["creator_sig"] = toUtf8(signature(forger, groupIdOf(creator, 2), creator.account()));
  // The creator's real proof of group 1 under another id.
  Json moved = invite(creator, 1, {creator.account()}, members, 1, otherKey);
  moved["group_id"] = toUtf8(groupIdOf(creator, 3));
  for (const Json& refused : {forged, moved}) {
    deliverInvite(forger, refused);
    EXPECT_FALSE(service->groupsById.contains(fromUtf8(refused["group_id"].get<std::string>())));
  }

  // A group I hold keeps its creator: an invitation naming another one is refused.
  deliverInvite(creator, invite(creator, 1, {creator.account()}, members, 1, realKey));
  const QString id = groupIdOf(creator, 1);
  ASSERT_TRUE(service->groupsById.contains(id));
  Json renamed = invite(creator, 1, {creator.account()}, members, 2, otherKey);
  renamed["creator_pubkey"] = toUtf8(forger.account());
  renamed.erase("creator_salt");
  renamed.erase("creator_sig");
  deliverInvite(creator, renamed);
  EXPECT_EQ(service->groupsById[id].creatorPubkey, creator.account());
  EXPECT_EQ(service->groupsById[id].groupKeyHex, realKey);

  // My own groups carry their proof.
  const std::optional<Group> mine = await(service->groupsPart().createGroup(QStringLiteral("Minha"), {}, std::nullopt));
  ASSERT_TRUE(mine && mine->creatorProof);
  EXPECT_TRUE(GroupCreation::verify(service->bridge, mine->id, me, *mine->creatorProof));
  EXPECT_TRUE(GroupCreation::verifyFirstRecord(service->bridge, mine->id, me, *mine->creatorProof));
}

TEST_F(GroupCreatorTest, AGroupMadeBeforeProofsStaysInUse) {
  // As read from disk: no proof. Its admin's invitations still update it.
  Group old;
  old.id = QStringLiteral("grp_") + QString(32, QLatin1Char('7'));
  old.name = QStringLiteral("Antiga");
  old.creatorPubkey = creator.account();
  old.adminPubkeys = {creator.account()};
  old.memberPubkeys = {creator.account(), me};
  old.groupKeyHex = realKey;
  service->groupsById.insert(old.id, old);
  service->persistence()._ensureGroupConversation(old);
  Json update = Json{{"group_id", toUtf8(old.id)}, {"creator_pubkey", toUtf8(creator.account())},
                     {"admin_pubkeys", keys(old.adminPubkeys)}, {"member_pubkeys", keys(old.memberPubkeys)},
                     {"epoch", 2}, {"group_key", toUtf8(otherKey)}};
  deliverInvite(creator, update);
  EXPECT_EQ(service->groupsById[old.id].groupKeyHex, otherKey);
  EXPECT_FALSE(service->groupsById[old.id].creatorProof);
}

// The creator's proof says who made a group; it does not bring back a creator that left, and
// whose fresh invitation names itself sole admin with a key of its own. No admin removes the
// creator, the most senior of them.
TEST_F(GroupsTest, ARemovalStandsAgainstTheCreator) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount creator, admin;
  addContact(creator);
  addContact(admin);
  const QString first = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString second = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString own = BrindamelServiceGroups::_generateRandomHexKey(32);
  for (const bool left : {false, true}) {
    const int n = left ? 2 : 1;
    const QString id = groupIdOf(creator, n);
    groups._handleGroupInviteReceived(
        creator.account(), invite(creator, n, {creator.account(), admin.account()},
                                  {creator.account(), admin.account(), me}, 1, first));
    if (left) {
      groups._handleGroupActionReceived(
          creator.account(), signedAction(creator, id, QStringLiteral("leave_group"), creator.account(), 1, false, 2),
          std::nullopt);
    } else {
      groups._handleGroupActionReceived(
          admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), creator.account(), 2, true, 2), second);
      EXPECT_TRUE(service->groupsById[id].isAdmin(creator.account()));
      EXPECT_EQ(service->groupsById[id].groupKeyHex, first);
      continue;
    }
    ASSERT_FALSE(service->groupsById[id].isMember(creator.account())) << left;

    groups._handleGroupInviteReceived(creator.account(),
                                      invite(creator, n, {creator.account()}, {creator.account(), me}, 9, own));
    EXPECT_EQ(service->groupsById[id].adminPubkeys, QStringList{admin.account()}) << left;
    EXPECT_FALSE(service->groupsById[id].isMember(creator.account())) << left;
    EXPECT_EQ(service->groupsById[id].groupKeyHex, left ? first : second) << left;
  }
}

// Changes that cross each other on their way end in the same group whichever comes first: two
// admins removing two members in one epoch agree on one key, and a member who left and was added
// again after it is a member (each pair delivered in both orders, to a group of its own).
TEST_F(GroupsTest, CrossingChangesEndEqualInEitherOrder) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount a, b, x, y;
  for (const OtherAccount* account : {&a, &b, &x, &y}) addContact(*account);
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString keyA = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString keyB = BrindamelServiceGroups::_generateRandomHexKey(32);
  struct Delivery {
    const OtherAccount* sender;
    Json action;
    std::optional<QString> newKey;
  };
  using Changes = std::function<std::vector<Delivery>(const QString&)>;
  const Changes removals = [&](const QString& id) {
    return std::vector<Delivery>{
        {&a, signedAction(a, id, QStringLiteral("kick_member"), x.account(), 2, true, 2), keyA},
        {&b, signedAction(b, id, QStringLiteral("kick_member"), y.account(), 2, true, 2), keyB}};
  };
  const Changes backAgain = [&](const QString& id) {
    return std::vector<Delivery>{
        {&x, signedAction(x, id, QStringLiteral("leave_group"), x.account(), 1, false, 2), std::nullopt},
        {&a, signedAction(a, id, QStringLiteral("add_member"), x.account(), 1, false, 3), std::nullopt}};
  };
  int n = 0;
  for (const Changes& changes : {removals, backAgain}) {
    std::optional<Group> first;
    for (const bool reversed : {false, true}) {
      ++n;
      const QString id = groupIdOf(a, n);
      groups._handleGroupInviteReceived(a.account(), invite(a, n, {a.account(), b.account()},
                                                            {a.account(), b.account(), me, x.account(), y.account()}, 1, key));
      std::vector<Delivery> deliveries = changes(id);
      if (reversed) std::reverse(deliveries.begin(), deliveries.end());
      for (const Delivery& d : deliveries) groups._handleGroupActionReceived(d.sender->account(), d.action, d.newKey);
      const Group& group = service->groupsById[id];
      if (!first) {
        first = group;
        continue;
      }
      EXPECT_EQ(group.memberPubkeys, first->memberPubkeys) << n;
      EXPECT_EQ(group.adminPubkeys, first->adminPubkeys) << n;
      EXPECT_EQ(group.groupKeyHex, first->groupKeyHex) << n;
      EXPECT_EQ(group.epoch, first->epoch) << n;
    }
  }
  const Group& removed = service->groupsById[groupIdOf(a, 1)];
  EXPECT_FALSE(removed.isMember(x.account()) || removed.isMember(y.account()));
  const auto [sooner, later] = a.account() < b.account() ? std::pair{keyA, keyB} : std::pair{keyB, keyA};
  EXPECT_EQ(removed.groupKeyHex,
            groupKeyDigest(QStringLiteral("brindamel-group-epoch-key-v1:") + sooner + QStringLiteral(":") + later))
      << "derived from both removals' keys";
  EXPECT_TRUE(service->groupsById[groupIdOf(a, 3)].isMember(x.account()));
}

// A removal of me that an admin's addition of me again already follows, delivered late, leaves
// me in: the invitation carries the changes it follows.
TEST_F(GroupsTest, AStaleRemovalOfMeAfterIWasAddedAgainIsPassedOver) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin;
  addContact(admin);
  const QString id = groupIdOf(admin, 1);
  const QString key = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString next = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QStringList all = {admin.account(), me};
  groups._handleGroupInviteReceived(admin.account(), invite(admin, 1, {admin.account()}, all, 1, key));
  const Json removal = signedAction(admin, id, QStringLiteral("kick_member"), me, 2, true, 2);
  const Json addition = signedAction(admin, id, QStringLiteral("add_member"), me, 2, false, 3);

  GroupMembership held = GroupMembership::fromRecord(all, {admin.account()}, key, 1, GroupMembership::recordStamp(1));
  held.add(*GroupChange::from(GroupAction::fromJson(removal), next));
  held.add(*GroupChange::from(GroupAction::fromJson(addition)));
  Json back = invite(admin, 1, {admin.account()}, all, 2, next);
  back["membership"] = held.toJson(false);
  groups._handleGroupInviteReceived(admin.account(), back);
  ASSERT_FALSE(service->groupsById[id].isKicked);
  groups._handleGroupActionReceived(admin.account(), removal, std::nullopt);
  EXPECT_FALSE(service->groupsById[id].isKicked);
  EXPECT_TRUE(service->groupsById[id].isMember(me));
  EXPECT_EQ(service->groupsById[id].groupKeyHex, next);
}

// A removal of me signed by an admin whom the creator removed before it falls with that admin's
// removal. Taken first, it had me out; the removal that makes it fall brings me back, across a
// restart too (service seed 3738373561261811080). Gone meanwhile by my other device's word, I
// stay gone.
TEST_F(GroupRestartTest, ARemovalOfMeThatFallsWithItsSignerLeavesMeIn) {
  startService();
  const QString me = service->accountKey();
  OtherAccount creator, hostile;
  addContact(creator);
  addContact(hostile);
  const QString first = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString planted = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString next = BrindamelServiceGroups::_generateRandomHexKey(32);
  struct Case {
    const char* name;
    bool restartBetween;
    bool leftOnMyOtherDevice;
  };
  const std::vector<Case> cases = {{"in one run", false, false},
                                   {"with a restart between", true, false},
                                   {"after I left on my other device", true, true}};
  auto removalOfMe = [&](int n) {
    return signedAction(hostile, groupIdOf(creator, n), QStringLiteral("kick_member"), me, 1, true, 2, planted);
  };
  for (int n = 1; n <= int(cases.size()); ++n) {
    service->groupsPart()._handleGroupInviteReceived(
        creator.account(), invite(creator, n, {creator.account(), hostile.account()},
                                  {creator.account(), hostile.account(), me}, 1, first));
    service->groupsPart()._handleGroupActionReceived(hostile.account(), removalOfMe(n), planted);
    ASSERT_TRUE(service->groupsById[groupIdOf(creator, n)].isKicked) << cases[n - 1].name;
    if (cases[n - 1].leftOnMyOtherDevice) await(service->groupsPart()._applyLeaveGroup(groupIdOf(creator, n)));
  }
  auto removeTheHostileAdmin = [&](int n) {
    // The creator held no change of the hostile admin's, and says so.
    GroupAction removal = GroupAction::fromJson(
        signedAction(creator, groupIdOf(creator, n), QStringLiteral("kick_member"), hostile.account(), 2, true, 2, next));
    removal.previous = removal.targetHead = QString();
    removal.signature = *BrindamelFFI::instance().signMessage(creator.identity.secretSeedHex, removal.canonicalData());
    service->groupsPart()._handleGroupActionReceived(creator.account(), removal.toJson(), next);
  };
  for (int n = 1; n <= int(cases.size()); ++n) {
    if (!cases[n - 1].restartBetween) removeTheHostileAdmin(n);
  }
  stopService();
  startService(/*withIdentity=*/false);
  ASSERT_TRUE(service->isReady);
  for (int n = 1; n <= int(cases.size()); ++n) {
    if (cases[n - 1].restartBetween) removeTheHostileAdmin(n);
  }

  for (int n = 1; n <= int(cases.size()); ++n) {
    const Case& c = cases[n - 1];
    const Group& group = service->groupsById[groupIdOf(creator, n)];
    EXPECT_FALSE(group.isMember(hostile.account())) << c.name;
    EXPECT_EQ(group.isKicked, c.leftOnMyOtherDevice) << c.name;
    EXPECT_EQ(group.isMember(me), !c.leftOnMyOtherDevice) << c.name;
    if (!c.leftOnMyOtherDevice) {
      EXPECT_EQ(group.groupKeyHex, next) << c.name;
    }
  }
}

// An admin my copy never saw promoted (I was out of the group, or its packets took another way)
// sends me the group: the signed changes its invitation carries prove the promotion, and I take
// it. A promotion nobody able to promote signed proves nothing, whatever the lists say, and an
// invitation that does not add me back leaves my removal standing.
TEST_F(GroupsTest, AnInvitationIsJudgedWithTheSignedChangesItCarries) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount creator, admin;
  addContact(creator);
  addContact(admin);
  const QString first = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString second = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QStringList all = {creator.account(), me, admin.account()};
  enum class Promotion { byTheCreator, byItself, forged };
  struct Case {
    const char* name;
    bool removed;  // the creator removed me, and I heard of it
    Promotion promotion;
    bool addedBack;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a member", false, Promotion::byTheCreator, false, true},
      {"removed, added back", true, Promotion::byTheCreator, true, true},
      {"removed, not added back", true, Promotion::byTheCreator, false, false},
      {"promoted by itself", true, Promotion::byItself, true, false},
      {"a promotion the creator did not sign", true, Promotion::forged, true, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int n = int(i) + 1;
    const QString id = groupIdOf(creator, n);
    groups._handleGroupInviteReceived(creator.account(), invite(creator, n, {creator.account()}, all, 1, first));
    ASSERT_TRUE(service->groupsById.contains(id)) << c.name;
    const qint64 epoch = c.removed ? 2 : 1;
    const Json removal = signedAction(creator, id, QStringLiteral("kick_member"), me, 2, true, 2, second);
    // Sent to me without the new key, as a removal of me is.
    if (c.removed) groups._handleGroupActionReceived(creator.account(), removal, std::nullopt);
    ASSERT_EQ(service->groupsById[id].isKicked, c.removed) << c.name;

    GroupAction promotion = GroupAction::fromJson(
        signedAction(c.promotion == Promotion::byItself ? admin : creator, id, QStringLiteral("promote_admin"),
                     admin.account(), epoch, false, 3));
    if (c.promotion == Promotion::forged) {
      promotion.signature = *BrindamelFFI::instance().signMessage(admin.identity.secretSeedHex, promotion.canonicalData());
    }
    // The sender's copy, whose record already names it admin: only the changes count.
    GroupMembership held =
        GroupMembership::fromRecord(all, {creator.account(), admin.account()}, first, 1, GroupMembership::recordStamp(1));
    if (c.removed) held.add(*GroupChange::from(GroupAction::fromJson(removal), second));
    held.add(*GroupChange::from(promotion));
    if (c.addedBack) {
      held.add(*GroupChange::from(GroupAction::fromJson(
          signedAction(admin, id, QStringLiteral("add_member"), me, epoch, false, 4))));
    }
    Json invitation = invite(creator, n, {creator.account(), admin.account()}, all, epoch, c.removed ? second : first);
    invitation["membership"] = held.toJson(/*withKeys=*/false);
    groups._handleGroupInviteReceived(admin.account(), invitation);

    const Group& group = service->groupsById[id];
    EXPECT_EQ(group.isKicked, c.removed && !c.taken) << c.name;
    EXPECT_EQ(group.isAdmin(admin.account()), c.taken) << c.name;
    if (c.taken) {
      EXPECT_EQ(group.groupKeyHex, c.removed ? second : first) << c.name;
    }
  }
}

// Changes for a group I do not hold wait for its invitation only when a contact sent them, and
// all of them together stay within a byte budget: made-up groups push out the one heard of least
// recently, never the change that comes next.
TEST_F(GroupsTest, EarlyChangesComeFromContactsWithinABudget) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, stranger, newcomer;
  addContact(admin);
  const QString id = groupIdOf(admin, 1);
  groups._handleGroupActionReceived(stranger.account(),
                                    signedAction(stranger, id, QStringLiteral("add_member"), newcomer.account(), 1), std::nullopt);
  EXPECT_EQ(groups.earlyActionsForTesting().first, 0) << "a stranger's";

  const QString picture(512 * 1024, QLatin1Char('A'));
  for (int n = 0; n < 2 * KeptChanges::kGroups; ++n) {
    GroupAction action;
    action.action = QStringLiteral("update_info");
    action.groupId = QStringLiteral("grp_") + QString::number(n).rightJustified(32, QLatin1Char('f'));
    action.actorPubkey = admin.account();
    action.newName = QStringLiteral("Feito");
    action.newImage = picture;
    action.epoch = 1;
    action.order = 1;
    action.signature = *BrindamelFFI::instance().signMessage(admin.identity.secretSeedHex, action.canonicalData());
    groups._handleGroupActionReceived(admin.account(), action.toJson(), std::nullopt);
    EXPECT_LE(groups.earlyActionsForTesting().second, KeptChanges::kBytes);
  }
  groups._handleGroupActionReceived(admin.account(),
                                    signedAction(admin, id, QStringLiteral("add_member"), newcomer.account(), 1, false, 2),
                                    std::nullopt);
  groups._handleGroupInviteReceived(admin.account(), invite(admin, 1, {admin.account()}, {admin.account(), me}, 1,
                                                            BrindamelServiceGroups::_generateRandomHexKey(32)));
  EXPECT_TRUE(service->groupsById[id].isMember(newcomer.account()));
}

// Asked again to add or promote a member it added or promoted, an admin sends the change again:
// the first call may have been cut short before its notices went out.
TEST_F(GroupsTest, AChangeAskedForAgainGoesOutAgain) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  OtherAccount b, c;
  addContact(b);
  addContact(c);
  auto groupPackets = [&](const OtherAccount& account) {
    std::vector<std::string> types;
    for (const OpenedPacket& packet : inbox(account.device)) {
      const std::string type = packet.p.value("type", std::string());
      if (type.starts_with("group_")) types.push_back(type);
    }
    return types;
  };
  const std::optional<Group> made = await(groups.createGroup(QStringLiteral("Turma"), {b.account()}, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_TRUE(await(groups.addGroupMember(made->id, c.account())));
  groupPackets(b);
  ASSERT_EQ(groupPackets(c), std::vector<std::string>{"group_invite"});
  EXPECT_TRUE(await(groups.addGroupMember(made->id, c.account())));
  EXPECT_EQ(groupPackets(c), std::vector<std::string>{"group_invite"});
  EXPECT_EQ(groupPackets(b), std::vector<std::string>{"group_action"});

  ASSERT_TRUE(await(groups.promoteGroupAdmin(made->id, c.account())));
  groupPackets(b);
  EXPECT_TRUE(await(groups.promoteGroupAdmin(made->id, c.account())));
  EXPECT_EQ(groupPackets(b), std::vector<std::string>{"group_action"});
  EXPECT_EQ(service->groupsById[made->id].adminPubkeys, (QStringList{service->accountKey(), c.account()}));
}

// A deleted group leaves nothing at rest: its earlier keys and its membership go with it, and
// an invitation to it afterwards starts afresh.
TEST_F(GroupsTest, ADeletedGroupLeavesNothingBehind) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  const QString me = service->accountKey();
  OtherAccount admin, member;
  addContact(admin);
  const QString id = groupIdOf(admin, 1);
  const QStringList all = {admin.account(), me, member.account()};
  groups._handleGroupInviteReceived(admin.account(),
                                    invite(admin, 1, {admin.account()}, all, 1, BrindamelServiceGroups::_generateRandomHexKey(32)));
  groups._handleGroupActionReceived(member.account(), signedAction(member, id, QStringLiteral("leave_group"), member.account(), 1),
                                    std::nullopt);
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("kick_member"), member.account(), 2, true),
                                    BrindamelServiceGroups::_generateRandomHexKey(32));
  auto stored = [&](const QString& prefix) {
    return await(service->_repo().getVaultValue(prefix + id)).has_value();
  };
  ASSERT_TRUE(waitUntil([&] {
    return stored(QStringLiteral("group_membership_v2:")) && stored(QStringLiteral("group_previous_keys_v1:"));
  }));

  service->addressBook().deleteConversation(QStringLiteral("group_") + id);
  EXPECT_TRUE(waitUntil([&] {
    return !stored(QStringLiteral("group_membership_v2:")) && !stored(QStringLiteral("group_previous_keys_v1:"));
  }));
  groups._handleGroupInviteReceived(admin.account(),
                                    invite(admin, 1, {admin.account()}, all, 1, BrindamelServiceGroups::_generateRandomHexKey(32)));
  EXPECT_TRUE(service->groupsById[id].isMember(member.account())) << "no stale list strips it";

  await(service->_repo().wipeUserData());
  EXPECT_FALSE(stored(QStringLiteral("group_membership_v2:")));
}

// A member's name is its own word or my contact's: another member cannot rename it at my copy,
// and an invitation that is refused hands me no name at all.
TEST_F(GroupMessagesTest, AMemberIsNamedOnlyByItselfOrMyContacts) {
  BrindamelServiceGroups& groups = service->groupsPart();
  BrindamelServiceGroupDirectory& directory = service->protocol().groupDirectory();
  groups._handleGroupActionReceived(admin.account(), signedAction(admin, id, QStringLiteral("add_member"), outsider.account(), 1, false, 5),
                                    std::nullopt);
  ASSERT_TRUE(service->groupsById[id].isMember(outsider.account()));
  const QString x = service->deviceKeys->x25519PublicHex;
  int envelopes = 0;
  const auto deliver = [&](const OtherAccount& from, const Json& packet) {
    await(service->protocol()._handleRelayEnvelopes(
        relay->url(), {RelayEnvelope{QStringLiteral("n%1").arg(++envelopes), from.relayPayload(from.seal(packet, x), x)}}));
    ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  };
  // A plain member hands on a name for another member, and for itself in an invitation no
  // member takes from it.
  directory.absorb(member.account(), id, Json{{"member_names", Json{{toUtf8(outsider.account()), "Falso"}}}});
  Json refused = invite(admin, 1, {admin.account(), member.account()}, {admin.account(), me, member.account()}, 1, key);
  refused["member_names"] = Json{{toUtf8(member.account()), "Bia"}};
  deliver(member, Json{{"type", "group_invite"}, {"payload", refused}});
  ASSERT_FALSE(service->groupsById[id].isAdmin(member.account())) << "the invitation was taken";
  EXPECT_EQ(directory.nameOf(id, outsider.account()), std::nullopt) << "named by another member";
  EXPECT_EQ(directory.nameOf(id, member.account()), std::nullopt) << "named by a refused invitation";

  // Its own word, and my other devices' word, are taken.
  directory.absorb(outsider.account(), id, Json{{"member_names", Json{{toUtf8(outsider.account()), "Caio"}}}});
  EXPECT_EQ(directory.nameOf(id, outsider.account()), QStringLiteral("Caio"));
  directory.absorb(me, id, Json{{"member_names", Json{{toUtf8(member.account()), "Bia"}}}});
  EXPECT_EQ(directory.nameOf(id, member.account()), QStringLiteral("Bia"));
}

// The member an admin promotes is told of its own promotion, as the others are.
TEST_F(GroupMessagesTest, IAmToldOfMyOwnPromotion) {
  const auto& messages = service->conversationsByKey[QStringLiteral("group_") + id].messages;
  service->groupsPart()._handleGroupActionReceived(
      admin.account(), signedAction(admin, id, QStringLiteral("promote_admin"), me, 1, false, 5), std::nullopt);
  ASSERT_TRUE(service->groupsById[id].isAdmin(me));
  EXPECT_EQ(messages.back().content, QStringLiteral("👑 Você foi promovido a administrador."));
  EXPECT_EQ(messages.back().senderId, QStringLiteral("system"));
}

// A member added after the group got a picture receives the picture with its invitation.
TEST_F(GroupsTest, AMemberAddedLaterReceivesTheGroupsPicture) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  OtherAccount b, c;
  addContact(b);
  addContact(c);
  const std::optional<Group> made = await(groups.createGroup(QStringLiteral("Turma"), {b.account()}, std::nullopt));
  ASSERT_TRUE(made);
  const QString picture = QStringLiteral("aW1hZ2Vt");
  ASSERT_TRUE(await(groups.updateGroupInfo(made->id, std::nullopt, picture)));
  ASSERT_TRUE(await(groups.addGroupMember(made->id, c.account())));
  std::optional<Json> invitation;
  for (const OpenedPacket& packet : inbox(c.device)) {
    if (packet.p.value("type", std::string()) == "group_invite") invitation = packet.p["payload"];
  }
  ASSERT_TRUE(invitation);
  EXPECT_EQ((*invitation)["image_b64"], toUtf8(picture));
}

// A deleted group, and user data wiped, leave none of what the group kept beside its record: the
// members' names and lists, the copies waiting for a list, my changes not yet held.
TEST_F(GroupsTest, WhatAGroupKeptBesideItsRecordGoesWithIt) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  OtherAccount b, stranger;
  addContact(b);
  const QStringList prefixes = {BrindamelServiceGroupDirectory::kDirectoryPrefix,
                                BrindamelServiceGroupDirectory::kWaitingPrefix, QStringLiteral("group_own_change_v1:")};
  const auto kept = [&](const QString& prefix) {
    return await(service->ratchetStore->readAllWithPrefix(prefix)).size();
  };
  struct Case {
    const char* name;
    std::function<void(const QString&)> drop;
    bool service;  // the service lets go of it too, not only the store
  };
  const std::vector<Case> cases = {
      {"the conversation deleted", [&](const QString& id) { service->addressBook().deleteConversation(QStringLiteral("group_") + id); }, true},
      {"user data wiped", [&](const QString&) { await(service->_repo().wipeUserData()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stranger's copies wait for its list; b hands on its own name; a removal of mine stops
    // between its notices and my copy.
    const std::optional<Group> made =
        await(groups.createGroup(QStringLiteral("Turma"), {b.account(), stranger.account()}, std::nullopt));
    ASSERT_TRUE(made);
    service->protocol().groupDirectory().absorb(b.account(), made->id, Json{{"member_names", Json{{toUtf8(b.account()), "Bia"}}}});
    groups.stopAfterQueueingForTesting(true);
    EXPECT_FALSE(await(groups.kickGroupMember(made->id, b.account())));
    groups.stopAfterQueueingForTesting(false);
    ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
    for (const QString& prefix : prefixes) ASSERT_GT(kept(prefix), 0) << prefix.toStdString();

    c.drop(made->id);
    for (const QString& prefix : prefixes) {
      EXPECT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0 && kept(prefix) == 0; }))
          << prefix.toStdString();
    }
    if (c.service) {
      EXPECT_EQ(service->protocol().groupDirectory().nameOf(made->id, b.account()), std::nullopt);
      EXPECT_EQ(service->protocol().groupDirectory().waitingCopiesForTesting(), 0);
    }
  }
}

// A change of mine is held here only once its notices are queued: a change that came meanwhile
// neither shows it nor stores it, and one whose notices the outbox refused is gone at rest too.
TEST_F(GroupsTest, MyChangeIsHeldOnlyOnceItsNoticesAreQueued) {
  startService();
  BrindamelServiceGroups& groups = service->groupsPart();
  OtherAccount b, c, d;
  for (const OtherAccount* other : {&b, &c, &d}) addContact(*other);
  const std::optional<Group> made =
      await(groups.createGroup(QStringLiteral("Turma"), {b.account(), c.account(), d.account()}, std::nullopt));
  ASSERT_TRUE(made);
  ASSERT_TRUE(waitUntil([&] { return service->outbox->isEmpty() && service->backgroundTasksForTesting() == 0; }));
  // Full of a group change, which is never pushed out: the removal's notices cannot be queued.
  service->relay().updateMailboxSettings(false);
  await(service->outbox->enqueue(QStringLiteral("alguém"), QStringLiteral("aparelho"), QStringLiteral("x"),
                                 QString(int(RelayOutbox::kMaxEnvelopeChars), QLatin1Char('e')), std::nullopt, 3600,
                                 /*dueNow=*/false, /*keep=*/true));
  QCoro::Task<bool> removing = groups.kickGroupMember(made->id, c.account());
  // d leaves while the removal is kept at rest before its notices.
  groups._handleGroupActionReceived(d.account(), signedAction(d, made->id, QStringLiteral("leave_group"), d.account(), 1, false, 1),
                                    std::nullopt);
  EXPECT_TRUE(service->groupsById[made->id].isMember(c.account())) << "shown before it was told";
  EXPECT_FALSE(await(std::move(removing)));
  ASSERT_TRUE(waitUntil([&] { return service->backgroundTasksForTesting() == 0; }));
  EXPECT_TRUE(service->groupsById[made->id].isMember(c.account()));
  EXPECT_FALSE(service->groupsById[made->id].isMember(d.account()));

  const std::optional<QString> text = await(service->ratchetStore->read(QStringLiteral("group_membership_v2:") + made->id));
  const std::optional<Json> record = text ? parseJsonObject(*text) : std::nullopt;
  const Json* changes = record ? json::find(*record, "changes") : nullptr;
  const std::optional<GroupMembership> stored = changes ? GroupMembership::fromJson(*changes) : std::nullopt;
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->roster().members.contains(c.account())) << "the refused removal is at rest";
  EXPECT_FALSE(stored->roster().members.contains(d.account()));
  EXPECT_EQ(stored->roster().key, made->groupKeyHex);
}

}  // namespace
}  // namespace brindamel::testing
