/*
 * Checks how incoming group changes are stored until they can act, how they are passed on, and how
 * the local account's own changes are stamped, recorded and read back. The helpers at the top
 * build actions with a fixed signature string and wrap them as JSON, so no real signing is
 * involved. In the budget tests a single KeptChanges goes through many keep() calls, and their
 * order matters because each step starts from what the previous one left. The GroupIntake tests
 * hand small GroupMembership values to free functions and compare the plans, stamps and records
 * that come back. Tests share nothing but the constant keys.
 */
#include "protocol/group_intake.h"

#include "models/time_point.h"
#include "protocol/group_creation.h"

#include <gtest/gtest.h>

#include <vector>

namespace brindamel {
namespace {

// Repeats one character 64 times, so two keys differ exactly when their characters do, and a
// failing comparison shows at once which account is meant. Lower-case hex characters matter where
// the code under test checks the form of a key, as keyAsSigned() does.
QString key(char c) { return QString(64, QChar::fromLatin1(c)); }

const QString A = key('a');  // admin
const QString M = key('b');  // plain member
const QString R = key('c');  // removed, named by the removal
const QString S = key('d');  // stranger
const QString T = key('e');
const QString Me = key('f');
// K1 is the group key the memberships start with at epoch 1; K2 is the one a removal brings at
// epoch 2.
const QString K1 = key('1');
const QString K2 = key('2');
const QString kGroup = QStringLiteral("grp_intake");

// Builds a change at epoch 1 with placeholder chain fields. Tests that fold a removal into a
// membership raise the epoch to 2 and add targetHead, newKeys and the key digest themselves.
GroupAction action(const QString& kind, const QString& actor, const QString& target, qint64 order,
                   const QString& groupId = kGroup) {
  GroupAction a;
  a.action = kind;
  a.groupId = groupId;
  a.actorPubkey = actor;
  a.targetPubkey = target;
  a.epoch = 1;
  a.order = order;
  // Sets the optional to a present but empty value, which differs from leaving it unset. The
  // rename in the stamping test resets it because a rename carries no link.
  a.previous = QString();
  if (kind == QLatin1String("leave_group")) a.targetHead = QString();
  // The same signature everywhere means two actions with equal fields are equal changes. The
  // stamping test swaps in another one to show that the signature counts too.
  a.signature = QString(128, QLatin1Char('0'));
  return a;
}

// keep() and holds() take a change as JSON, so a second call with the same arguments yields the
// payload to look up one kept earlier.
Json payload(const QString& kind, const QString& actor, const QString& target, qint64 order = 1,
             const QString& groupId = kGroup) {
  return action(kind, actor, target, order, groupId).toJson();
}

// A, M and R in the group, A its admin; then A removes R.
GroupMembership held() {
  // The membership starts at epoch 1 under K1, and the removal below moves it to epoch 2 under K2.
  // R is then out of the group but still named by its history, which is what sets it apart from
  // the stranger S.
  GroupMembership membership = GroupMembership::fromRecord({A, M, R, Me}, {A}, K1, 1, GroupMembership::recordStamp(1));
  GroupAction removal = action(QStringLiteral("kick_member"), A, R, 1);
  removal.epoch = 2;
  removal.targetHead = QString();
  removal.newKeys = std::map<QString, QString>{};
  removal.newKeyDigest = groupKeyDigest(K2);
  // EXPECT rather than ASSERT, since a fatal gtest assertion needs a function returning void and
  // this one returns the membership.
  EXPECT_TRUE(membership.add(*GroupChange::from(removal, K2)));
  return membership;
}

// Answers any group id with the same membership; nullptr stands for a group that is not held. Just
// the pointer is captured, so the membership must outlive the callback.
KeptChanges::HeldOf heldAs(const GroupMembership* membership) {
  return [membership](const QString&) { return membership; };
}

TEST(KeptChanges, WhoMayHaveAChangeKept) {
  const GroupMembership group = held();
  const GroupMembership none;
  // One row per combination of sender, change and held state. The signer's first field is true for
  // a contact, and its optional second field is the local account, needed to recognise a removal
  // aimed at it. unnamed is expected on departures and removals accepted from a signer that
  // neither the group nor the contacts vouch for.
  struct Case {
    const char* name;
    QString sender;
    Json payload;
    KeptChangeSigner signer;
    const GroupMembership* held;
    bool kept;
    bool unnamed = false;
  };
  // Without a groupId the change cannot be assigned to a group, so even a contact's is refused.
  Json unreadable = payload(QStringLiteral("add_member"), A, T);
  unreadable.erase("groupId");
  // The extra field alone is twice the group's share, yet the change is kept: the size that counts
  // is that of the payload rebuilt from the fields GroupAction knows.
  Json padded = payload(QStringLiteral("add_member"), A, T);
  padded["unread"] = std::string(2 * KeptChanges::kGroupShare, 'x');
  // Here the bulk sits in a field that is read. The image alone equals the whole share, so the
  // remaining fields push the change over it, and being a contact does not help.
  Json tooLarge = payload(QStringLiteral("update_info"), A, T);
  tooLarge["newImage"] = std::string(KeptChanges::kGroupShare, 'A');
  const std::vector<Case> cases = {
      {"a contact's change for a group I do not hold", A, payload(QStringLiteral("add_member"), A, T), {true}, nullptr, true},
      {"a stranger's change for a group I do not hold", S, payload(QStringLiteral("add_member"), S, T), {}, nullptr, false},
      {"a stranger's departure for a group I do not hold", S, payload(QStringLiteral("leave_group"), S, S), {}, nullptr, false},
      {"an unreadable change", A, unreadable, {true}, nullptr, false},
      {"a member's change for a held group", M, payload(QStringLiteral("add_member"), M, T), {}, &group, true},
      {"the change of an account a removal names", R, payload(QStringLiteral("add_member"), R, T), {}, &group, true},
      {"a stranger's change for a held group", S, payload(QStringLiteral("add_member"), S, T), {}, &group, false},
      {"a stranger's own departure for a held group", S, payload(QStringLiteral("leave_group"), S, S), {}, &group, true, true},
      {"an own departure while the group holds no change yet", S, payload(QStringLiteral("leave_group"), S, S), {}, &none, true, true},
      {"a stranger's departure of someone else", S, payload(QStringLiteral("leave_group"), S, M), {}, &group, false},
      {"a contact's own departure, the group naming it or not", T, payload(QStringLiteral("leave_group"), T, T), {true}, &group, true},
      {"a contact's change for a held group", T, payload(QStringLiteral("add_member"), T, S), {true}, &group, true},
      {"a stranger's removal of me for a group I do not hold", S, payload(QStringLiteral("kick_member"), S, Me), {false, Me}, nullptr, true, true},
      {"a stranger's removal of me for a held group", S, payload(QStringLiteral("kick_member"), S, Me), {false, Me}, &group, true, true},
      {"a stranger's removal of someone else", S, payload(QStringLiteral("kick_member"), S, T), {false, Me}, nullptr, false},
      {"a stranger's addition of me", S, payload(QStringLiteral("add_member"), S, Me), {false, Me}, nullptr, false},
      {"fields nobody reads are not kept", M, padded, {}, &group, true},
      {"larger than the group's share", A, tooLarge, {true}, &group, false},
  };
  for (const Case& c : cases) {
    // A fresh store for each row, so that totals and touched groups come from that row alone.
    KeptChanges kept;
    const KeptChanges::Kept result = kept.keep(c.sender, c.payload, std::nullopt, c.signer, heldAs(c.held));
    EXPECT_EQ(result.kept, c.kept) << c.name;
    // touched lists the groups whose kept changes differ after the call; a refused change must
    // leave it empty.
    EXPECT_EQ(result.touched, c.kept ? QStringList{kGroup} : QStringList{}) << c.name;
    EXPECT_EQ(kept.totals().first, c.kept ? 1 : 0) << c.name;
    if (!c.kept) continue;
    // take() hands over the group's changes and removes them from the store, which the last check
    // of the loop confirms through totals().
    const QList<KeptChange> taken = kept.take(kGroup);
    ASSERT_EQ(taken.size(), 1) << c.name;
    // What is stored is the parsed and rewritten form, not the JSON as received, so the comparison
    // goes through the same round trip. For the padded row this drops the unread field.
    EXPECT_EQ(taken.front().payload, GroupAction::fromJson(c.payload).toJson()) << c.name;
    EXPECT_EQ(taken.front().unnamed, c.unnamed) << c.name;
    EXPECT_LE(taken.front().size, qsizetype(1024)) << c.name;
    EXPECT_EQ(kept.totals().first, 0) << c.name << ": taken";
  }
}

TEST(KeptChanges, BudgetsPerGroupAndOverGroups) {
  const GroupMembership group = held();
  const KeptChangeSigner contact{true};
  // Used up to the rename part; the later parts run on a second store, so the counts of the two do
  // not mix.
  KeptChanges kept;
  // Departures of signers nobody names: a few wait, and push out none of the others.
  for (int k = 0; k < 2 * KeptChanges::kUnnamedDepartures; ++k) {
    // 63 sevens and one letter give a different 64-character signer each round. Twice the
    // allowance is offered, and the total must stop at the allowance.
    const QString leaver = QString(63, QLatin1Char('7')) + QChar::fromLatin1(char('a' + k));
    kept.keep(leaver, payload(QStringLiteral("leave_group"), leaver, leaver), std::nullopt, {}, heldAs(&group));
  }
  EXPECT_EQ(kept.totals().first, KeptChanges::kUnnamedDepartures);
  // A member's changes fill the group's count; the unnamed departures go first, then the oldest.
  for (int k = 0; k < KeptChanges::kPerGroup; ++k) {
    // The orders run from 2 to kPerGroup + 1, which makes each change distinct. Together they fill
    // the count exactly, so the departures have to give way while order 2, the oldest of M's, is
    // still there.
    kept.keep(M, payload(QStringLiteral("add_member"), M, T, 2 + k), std::nullopt, {}, heldAs(&group));
  }
  EXPECT_EQ(kept.totals().first, KeptChanges::kPerGroup);
  const QString leaver = QString(63, QLatin1Char('7')) + QLatin1Char('a');
  EXPECT_FALSE(kept.holds(kGroup, payload(QStringLiteral("leave_group"), leaver, leaver))) << "the departures of the unnamed go first";
  EXPECT_TRUE(kept.holds(kGroup, payload(QStringLiteral("add_member"), M, T, 2)));
  // One change past the full count pushes out order 2. Order 99 is new to the store as long as
  // kPerGroup stays below 98.
  kept.keep(M, payload(QStringLiteral("add_member"), M, T, 99), std::nullopt, {}, heldAs(&group));
  EXPECT_EQ(kept.totals().first, KeptChanges::kPerGroup);
  EXPECT_FALSE(kept.holds(kGroup, payload(QStringLiteral("add_member"), M, T, 2))) << "then the oldest";
  EXPECT_TRUE(kept.holds(kGroup, payload(QStringLiteral("add_member"), M, T, 99)));

  // Within the group's share of bytes, whatever the count.
  KeptChanges pictures;
  // Three such pictures come within two bytes of the share, and the other JSON fields take more
  // than that, so two renames fit and a third pushes out an older one. Five are sent and two
  // remain.
  const QString picture(KeptChanges::kGroupShare / 3, QLatin1Char('A'));
  for (int k = 0; k < 5; ++k) {
    GroupAction rename = action(QStringLiteral("update_info"), A, QString(), 1 + k);
    // A rename has no target, so the field is unset rather than left as an empty key.
    rename.targetPubkey.reset();
    rename.newImage = picture;
    EXPECT_TRUE(pictures.keep(A, rename.toJson(), std::nullopt, contact, heldAs(nullptr)).kept);
    EXPECT_LE(pictures.totals().second, KeptChanges::kGroupShare);
  }
  EXPECT_EQ(pictures.totals().first, 2);
  // Groups at most: a new one pushes out the group heard of least recently, and says so.
  for (int n = 0; n < KeptChanges::kGroups; ++n) {
    const QString id = QStringLiteral("grp_") + QString::number(n);
    const KeptChanges::Kept result = pictures.keep(A, payload(QStringLiteral("add_member"), A, T, 1, id), std::nullopt,
                                                   contact, heldAs(nullptr));
    ASSERT_TRUE(result.kept);
    EXPECT_EQ(result.touched, n == KeptChanges::kGroups - 1 ? (QStringList{kGroup, id}) : QStringList{id}) << n;
  }
  // totals().first counts changes, not groups. The two match here because each remaining group
  // holds one change and kGroup's two renames are gone.
  EXPECT_EQ(pictures.totals().first, KeptChanges::kGroups);
  EXPECT_LE(pictures.totals().second, KeptChanges::kBytes);
  // Frees exactly one place, which the first stranger's removal takes below. This is also why n ==
  // 3 is exempt when the contact's groups are looked up again.
  pictures.forget(QStringLiteral("grp_3"));
  EXPECT_EQ(pictures.totals().first, KeptChanges::kGroups - 1);

  // What anyone may have kept never pushes out what a contact sent: strangers' removals of me
  // take the free room and then push out each other, and a contact's group pushes them out first.
  const KeptChangeSigner stranger{false, Me};
  // Each n gives a new group id, and n % 10 keeps the signer at 64 characters. The lambda works on
  // the same store as above, so its result depends on how full that store already is.
  auto removalOfMe = [&](int n) {
    const QString signer = QString(63, QLatin1Char('5')) + QString::number(n % 10);
    return pictures.keep(signer, payload(QStringLiteral("kick_member"), signer, Me, 1, QStringLiteral("grp_s") + QString::number(n)),
                         std::nullopt, stranger, heldAs(nullptr));
  };
  EXPECT_TRUE(removalOfMe(0).kept) << "the free room";
  // Walks through the eviction: grp_s1 pushes out grp_s0, then grp_s2 pushes out grp_s1, then
  // grp_s3 pushes out grp_s2. One stranger's group is left at the end.
  for (int n = 1; n < 4; ++n) {
    const KeptChanges::Kept result = removalOfMe(n);
    EXPECT_TRUE(result.kept) << n;
    EXPECT_EQ(result.touched, (QStringList{QStringLiteral("grp_s") + QString::number(n - 1), QStringLiteral("grp_s") + QString::number(n)}))
        << n << ": the previous stranger's group goes, no contact's";
  }
  for (int n = 0; n < KeptChanges::kGroups; ++n) {
    EXPECT_TRUE(pictures.holds(QStringLiteral("grp_") + QString::number(n),
                               payload(QStringLiteral("add_member"), A, T, 1, QStringLiteral("grp_") + QString::number(n))) ||
                n == 3)
        << n;
  }
  // The store is full with grp_s3 as its one stranger's group, so that one gives way although the
  // contact's groups were heard of earlier.
  const KeptChanges::Kept contactsGroup =
      pictures.keep(A, payload(QStringLiteral("add_member"), A, T, 1, QStringLiteral("grp_new")), std::nullopt, contact, heldAs(nullptr));
  EXPECT_TRUE(contactsGroup.kept);
  EXPECT_EQ(contactsGroup.touched, (QStringList{QStringLiteral("grp_s3"), QStringLiteral("grp_new")}));
  // With grp_s3 gone there is nothing a stranger may displace, so the change is refused instead of
  // evicting a contact's.
  const KeptChanges::Kept noRoom = removalOfMe(4);
  EXPECT_FALSE(noRoom.kept) << "every group holds a contact's change";
  EXPECT_EQ(pictures.totals().first, KeptChanges::kGroups);
  EXPECT_TRUE(pictures.holds(QStringLiteral("grp_new"), payload(QStringLiteral("add_member"), A, T, 1, QStringLiteral("grp_new"))));
}

TEST(KeptChanges, ASignerFloodingAGroupPushesOutOnlyItsOwn) {
  const GroupMembership group = held();
  // What waits for its signer's right, from two honest signers, each by count and by bytes.
  for (const bool byBytes : {false, true}) {
    KeptChanges kept;
    const Json waiting = payload(QStringLiteral("promote_admin"), M, T, 5);
    const Json contacts = payload(QStringLiteral("add_member"), T, S, 7);
    ASSERT_TRUE(kept.keep(M, waiting, std::nullopt, {}, heldAs(&group)).kept);
    ASSERT_TRUE(kept.keep(T, contacts, std::nullopt, {true}, heldAs(&group)).kept);
    // R (named by its removal) signs far more than the group's count or share, none it has a
    // right to.
    const QString picture(byBytes ? KeptChanges::kGroupShare / 6 : 0, QLatin1Char('A'));
    for (int k = 0; k < 3 * KeptChanges::kPerGroup; ++k) {
      // Ten targets repeat, but the order 10 + k rises each time, so no two floods are the same
      // change.
      Json flood = payload(QStringLiteral("add_member"), R, key('0' + k % 10), 10 + k);
      if (byBytes) {
        GroupAction rename = action(QStringLiteral("update_info"), R, QString(), 10 + k);
        rename.targetPubkey.reset();
        rename.newImage = picture;
        flood = rename.toJson();
      }
      kept.keep(R, flood, std::nullopt, {}, heldAs(&group));
      // Both limits are checked after each call, so a store that overshoots and trims later would
      // fail here.
      EXPECT_LE(kept.totals().first, KeptChanges::kPerGroup);
      EXPECT_LE(kept.totals().second, KeptChanges::kGroupShare);
    }
    EXPECT_TRUE(kept.holds(kGroup, waiting)) << byBytes;
    EXPECT_TRUE(kept.holds(kGroup, contacts)) << byBytes;
    const QList<KeptChange> taken = kept.take(kGroup);
    // Two of the kept changes come from M and T; what remains must be R's, meaning R's excess was
    // paid for out of R's own.
    EXPECT_EQ(std::count_if(taken.cbegin(), taken.cend(), [](const KeptChange& c) { return c.sender == R; }),
              taken.size() - 2)
        << byBytes;
    EXPECT_EQ(taken.back().sender, R) << byBytes << ": the newest of the flood is still there";
  }
}

TEST(KeptChanges, WhenAKeptChangeMayActAndWhatRestsOnDisk) {
  const GroupMembership group = held();
  // mayAct is the expected answer of anyMayAct() for a store holding just this one change, judged
  // against the membership from held().
  struct Case {
    const char* name;
    QString sender;
    Json payload;
    bool mayAct;
  };
  const std::vector<Case> cases = {
      {"its signer is admin now", A, payload(QStringLiteral("add_member"), A, T), true},
      {"a plain member's change", M, payload(QStringLiteral("add_member"), M, T), false},
      {"a member's departure", M, payload(QStringLiteral("leave_group"), M, M), true},
      {"a change of a signer named out of the group", R, payload(QStringLiteral("add_member"), R, T), true},
      {"a change of a signer never named", S, payload(QStringLiteral("leave_group"), S, S), false},
  };
  for (const Case& c : cases) {
    KeptChanges kept;
    // Each row is offered as a contact's, so that being kept is not in question and the later
    // checks depend on the sender's standing in the group.
    ASSERT_TRUE(kept.keep(c.sender, c.payload, K2, {true}, heldAs(&group)).kept) << c.name;
    EXPECT_EQ(kept.anyMayAct(kGroup, group), c.mayAct) << c.name;
    EXPECT_FALSE(kept.anyMayAct(QStringLiteral("grp_other"), group)) << c.name;
    // At rest and back: the same changes, offered to keep() again.
    const std::optional<QString> text = kept.textAtRest(kGroup);
    ASSERT_TRUE(text) << c.name;
    const QList<KeptChange> read = KeptChanges::readAtRest(*text);
    ASSERT_EQ(read.size(), 1) << c.name;
    EXPECT_EQ(read.front().sender, c.sender) << c.name;
    EXPECT_EQ(read.front().payload, GroupAction::fromJson(c.payload).toJson()) << c.name;
    EXPECT_EQ(read.front().newGroupKey, K2) << c.name;
  }
  // With nothing kept for the group there is no text at all, as opposed to the text of an empty
  // list.
  EXPECT_FALSE(KeptChanges().textAtRest(kGroup));
  EXPECT_TRUE(KeptChanges::readAtRest(QStringLiteral("{not json")).isEmpty());
  // The array is valid JSON, but its entries have a number as sender, no sender, and no object at
  // all. Bad entries are dropped one by one without an error.
  EXPECT_TRUE(KeptChanges::readAtRest(QStringLiteral(R"([{"sender":1,"payload":{}},{"payload":{}},7])")).isEmpty());
}

TEST(SendWindow, CountsWithinItsWindowPerKey) {
  // Two sends per key within 1000. The refused try at 999 is not counted: if it were, 10 and 999
  // would fill the window and the send at 1000 would fail. At 1009 the send of 10 is 999 old and
  // still counts, so with 1000 the key is full again until forget() clears it.
  SendWindow window(2, 1000);
  EXPECT_TRUE(window.admit(QStringLiteral("g1"), 0));
  EXPECT_TRUE(window.admit(QStringLiteral("g1"), 10));
  EXPECT_FALSE(window.admit(QStringLiteral("g1"), 999));
  EXPECT_TRUE(window.admit(QStringLiteral("g2"), 999)) << "each group its own";
  EXPECT_TRUE(window.admit(QStringLiteral("g1"), 1000)) << "the first one left the window";
  EXPECT_FALSE(window.admit(QStringLiteral("g1"), 1009));
  window.forget(QStringLiteral("g1"));
  EXPECT_TRUE(window.admit(QStringLiteral("g1"), 1009));
}

TEST(GroupIntake, ChangesArePassedOnOnlyWhereTheyMoveMyCopy) {
  const GroupMembership group = GroupMembership::fromRecord({A, M, Me}, {A}, K1, 1, GroupMembership::recordStamp(1));
  const GroupChange addition = *GroupChange::from(action(QStringLiteral("add_member"), A, T, 1));
  GroupAction removalAction = action(QStringLiteral("kick_member"), A, M, 1);
  removalAction.epoch = 2;
  removalAction.targetHead = QString();
  removalAction.newKeys = std::map<QString, QString>{};
  removalAction.newKeyDigest = groupKeyDigest(K2);
  const GroupChange removal = *GroupChange::from(removalAction, K2);
  // Handed in among the accounts already reached, to show that text not in the form of a key does
  // not get into told.
  const QString outsider = QStringLiteral("not a key");

  // The signer reached A and M only: T is new to them, and the list grows by everyone I know.
  std::optional<PassOn> plan = planPassOn(group, addition, {A, M, S, outsider}, Me, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->targets, QStringList{T});
  // told is the roster after the change followed by S, who was reached but is not in my copy. The
  // next recipient can then skip all of them.
  EXPECT_EQ(plan->told, (QStringList{A, M, Me, T, S}));
  EXPECT_FALSE(plan->withKey);
  // Nobody left: me, the signer and whoever relayed it are never sent it.
  EXPECT_FALSE(planPassOn(group, addition, {M}, Me, T));
  EXPECT_FALSE(planPassOn(group, addition, {M, T}, Me, std::nullopt));
  // Held already, or moving nothing.
  GroupMembership after = group;
  ASSERT_TRUE(after.add(addition));
  EXPECT_FALSE(planPassOn(after, addition, {}, Me, std::nullopt));
  // A is an admin already, so the promotion is valid in form but changes neither roster nor key.
  const GroupChange again = *GroupChange::from(action(QStringLiteral("promote_admin"), A, A, 2));
  EXPECT_FALSE(planPassOn(group, again, {}, Me, std::nullopt));
  // A removal's key goes along when it is the key my copy uses.
  EXPECT_FALSE(planPassOn(group, removal, {A}, Me, std::nullopt)) << "the removed member is not told";
  // T is now a member the signer did not reach. The removal makes K2 the key in use, so withKey is
  // set and T can go on reading the group.
  plan = planPassOn(GroupMembership::fromRecord({A, M, Me, T}, {A}, K1, 1, GroupMembership::recordStamp(1)), removal,
                    {A}, Me, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->targets, QStringList{T});
  EXPECT_TRUE(plan->withKey);
  EXPECT_TRUE(plan->gone.isEmpty());
}

// The admin M adds T; A, senior to M, removes M without having seen that addition, which then
// falls with M. Whoever holds the addition tells T of the removal (without its key): else T keeps
// a copy that lists it, which no other copy does.
TEST(GroupIntake, AnAdditionThatFallsWithItsSignersRemovalIsToldToTheOneItAdded) {
  GroupMembership held = GroupMembership::fromRecord({A, M, Me}, {A, M}, K1, 1, GroupMembership::recordStamp(1));
  const GroupChange addition = *GroupChange::from(action(QStringLiteral("add_member"), M, T, 1));
  ASSERT_TRUE(held.add(addition));
  // head is the last change of M that A had seen when signing. Without one, M's addition of T
  // falls with the removal; with the addition's id it stands. The two halves of the test differ in
  // this value alone.
  const auto removalOfM = [](const QString& head) {
    GroupAction removal = action(QStringLiteral("kick_member"), A, M, 2);
    removal.epoch = 2;
    removal.targetHead = head;
    removal.newKeys = std::map<QString, QString>{};
    removal.newKeyDigest = groupKeyDigest(K2);
    return *GroupChange::from(removal, K2);
  };

  std::optional<PassOn> plan = planPassOn(held, removalOfM(QString()), {M, Me}, Me, std::nullopt);
  ASSERT_TRUE(plan);
  // A signed it, M is removed and T has dropped out of the roster, so no member is left to send
  // to. T appears under gone instead, which keeps it apart from recipients entitled to the key.
  EXPECT_TRUE(plan->targets.isEmpty());
  EXPECT_EQ(plan->gone, QStringList{T}) << "the removed M is told by A, not from here";
  EXPECT_TRUE(plan->told.contains(T));
  EXPECT_FALSE(planPassOn(held, removalOfM(QString()), {M, Me, T}, Me, std::nullopt)) << "A reached T";
  EXPECT_FALSE(planPassOn(held, removalOfM(QString()), {M, Me}, Me, T)) << "T relayed it";

  // Seen by A, the addition stands: T is a member that A did not reach, and gets the key.
  plan = planPassOn(held, removalOfM(addition.id), {M, Me}, Me, std::nullopt);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->targets, QStringList{T});
  EXPECT_TRUE(plan->gone.isEmpty());
  EXPECT_TRUE(plan->withKey);
}

TEST(GroupIntake, AKeyComesOnlyAsSigned) {
  GroupAction removal = action(QStringLiteral("kick_member"), A, M, 1);
  GroupAction bound = removal;
  bound.newKeyDigest = groupKeyDigest(K2);
  // action is a reference to one of the two locals above, which therefore have to outlive the
  // table.
  struct Case {
    const char* name;
    const GroupAction& action;
    std::optional<QString> key;
    std::optional<QString> taken;
  };
  const std::vector<Case> cases = {
      {"none came", removal, std::nullopt, std::nullopt},
      {"a removal that names no digest", removal, K1, K1},
      {"not a key", removal, QStringLiteral("zz"), std::nullopt},
      {"upper case", removal, K1.toUpper().replace(QLatin1Char('1'), QLatin1Char('A')), std::nullopt},
      {"the key the digest names", bound, K2, K2},
      {"another key than the digest names", bound, K1, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(keyAsSigned(c.action, c.key), c.taken) << c.name;
}

TEST(GroupIntake, MyChangesStepPastWhatIsHeldAndInFlightAndChain) {
  GroupMembership group = GroupMembership::fromRecord({A, M, Me}, {A, Me}, K1, 1, GroupMembership::recordStamp(1));
  const GroupChange mine = *GroupChange::from(action(QStringLiteral("add_member"), Me, T, 4));
  ASSERT_TRUE(group.add(mine));
  SignedHere signedHere;
  // Order 0 is a placeholder that stampOwnChange() overwrites. The held change has order 4, so
  // this one gets 5.
  GroupAction first = action(QStringLiteral("kick_member"), Me, T, 0);
  stampOwnChange(first, group, Me, signedHere);
  EXPECT_EQ(first.order, 5) << "past the highest counter held";
  EXPECT_EQ(first.previous, mine.id) << "my chain";
  EXPECT_EQ(first.targetHead, group.headOf(T));
  signedHere.record(first);
  // Signed while the first is still on its way to the fold: past it, and chained onto it.
  GroupAction second = action(QStringLiteral("promote_admin"), Me, M, 0);
  // group was not touched in between and still holds nothing above 4, so the 6 and the link to
  // first can come only from signedHere. That is why each stamped change is recorded before the
  // next is stamped.
  stampOwnChange(second, group, Me, signedHere);
  EXPECT_EQ(second.order, 6);
  EXPECT_EQ(second.previous, changeDigest(first));
  EXPECT_FALSE(second.targetHead);
  signedHere.record(second);
  // A rename is counted, but is no link of the chain.
  GroupAction rename = action(QStringLiteral("update_info"), Me, QString(), 0);
  rename.targetPubkey.reset();
  rename.previous.reset();
  rename.newName = QStringLiteral("Nome");
  // The counter moves from 6 to 7 while the recorded digest stays that of second, so the next
  // chained change will link past the rename.
  stampOwnChange(rename, group, Me, signedHere);
  EXPECT_EQ(rename.order, 7);
  EXPECT_FALSE(rename.previous);
  signedHere.record(rename);
  EXPECT_EQ(signedHere.digest, changeDigest(second));
  EXPECT_EQ(signedHere.order, 7);
  EXPECT_TRUE(holdsChange(group, mine.action));
  GroupAction resigned = mine.action;
  resigned.signature = QString(128, QLatin1Char('1'));
  EXPECT_FALSE(holdsChange(group, resigned)) << "another signature";
}

TEST(GroupIntake, TheDepartureITellAndTheLinesAFoldBrings) {
  const GroupMembership start = GroupMembership::fromRecord({A, M, Me, R}, {A}, K1, 1, GroupMembership::recordStamp(1));
  EXPECT_FALSE(departureToTell(start, kGroup, Me)) << "nothing names my going";
  GroupMembership left = start;
  const GroupAction myDeparture = action(QStringLiteral("leave_group"), Me, Me, 1);
  // My signed departure is in the membership, so it can be told again unchanged, with no new
  // signature needed.
  ASSERT_TRUE(left.add(*GroupChange::from(myDeparture)));
  EXPECT_EQ(departureToTell(left, kGroup, Me)->signature, myDeparture.signature) << "my own, as I signed it";
  GroupMembership removed = start;
  GroupAction removal = action(QStringLiteral("kick_member"), A, Me, 3);
  removal.epoch = 2;
  removal.targetHead = QString();
  removal.newKeys = std::map<QString, QString>{};
  removal.newKeyDigest = groupKeyDigest(K2);
  ASSERT_TRUE(removed.add(*GroupChange::from(removal, K2)));
  // Someone else's removal is no statement of mine, so a leave_group is made up in its place. It
  // takes epoch 2 and order 3 from the removal and comes back unsigned; the caller has to sign it
  // before sending.
  const std::optional<GroupAction> standIn = departureToTell(removed, kGroup, Me);
  ASSERT_TRUE(standIn);
  EXPECT_EQ(standIn->action, QStringLiteral("leave_group"));
  EXPECT_EQ(standIn->targetPubkey, Me);
  EXPECT_EQ(standIn->epoch, 2) << "where the removal stands";
  EXPECT_EQ(standIn->order, 3);
  EXPECT_TRUE(standIn->signature.isEmpty()) << "still to be signed";
  GroupMembership added = start;
  ASSERT_TRUE(added.add(*GroupChange::from(action(QStringLiteral("add_member"), A, T, 1))));
  EXPECT_FALSE(departureToTell(added, kGroup, T)) << "an addition is no going";

  // R left by itself and M was removed, T came, Me and T were promoted (T was no member before).
  GroupMembership after = start;
  ASSERT_TRUE(after.add(*GroupChange::from(action(QStringLiteral("leave_group"), R, R, 1))));
  // The arguments are members and admins before, then members and admins after. The membership
  // serves to tell how someone went: it holds R's own leave_group, so R departed, while M has none
  // and counts as removed.
  const RosterMoves moves = rosterMoves({A, M, Me, R}, {A}, {A, Me, T}, {A, Me, T}, after, Me);
  ASSERT_EQ(moves.gone.size(), 2);
  EXPECT_EQ(moves.gone[0].account, M);
  EXPECT_FALSE(moves.gone[0].departed);
  EXPECT_EQ(moves.gone[1].account, R);
  EXPECT_TRUE(moves.gone[1].departed);
  EXPECT_EQ(moves.added, QStringList{T});
  EXPECT_EQ(moves.promoted, QStringList{Me}) << "my own promotion is told too";
  EXPECT_TRUE(rosterMoves({A, Me}, {A}, {A}, {A}, after, Me).gone.isEmpty()) << "my own going has its own line";
}

TEST(GroupIntake, MyKeptChangeAndCreationReadBack) {
  const GroupAction addition = action(QStringLiteral("add_member"), Me, T, 3);
  const Json packet{{"type", "group_action"}, {"payload", addition.toJson()}};
  Json record = ownChangeRecord(kGroup, 1234, addition, K2, {{{A, M}, packet}});
  EXPECT_EQ(record["at"], 1234);
  EXPECT_EQ(GroupAction::fromJson(record["action"]).canonicalData(), addition.canonicalData());
  EXPECT_EQ(record["new_key"], toUtf8(K2));
  // Adds a second entry that names recipients but has no packet, so the reader meets one usable
  // send and one it must pass over.
  record["sends"].push_back(Json{{"to", Json::array()}});
  const QList<OwnSend> sends = ownChangeSends(record);
  ASSERT_EQ(sends.size(), 1) << "a send without a packet is skipped";
  EXPECT_EQ(sends.front().to, (QStringList{A, M}));
  EXPECT_EQ(sends.front().packet, packet);

  // A creation keeps the invitation it sent: the group comes back from it, only as mine.
  GroupCreationProof proof{QString(32, QLatin1Char('a')), QString(128, QLatin1Char('b'))};
  Json invitation{{"group_id", toUtf8(kGroup)}, {"name", "Feito"}, {"creator_pubkey", toUtf8(Me)},
                  {"admin_pubkeys", json::textArray({Me})}, {"member_pubkeys", json::textArray({Me, A})},
                  {"group_key", toUtf8(K1)}, {"image_b64", "cGlj"}};
  GroupCreation::addToInvite(invitation, proof);
  // No action is given, and the record is marked as created instead. The invitation inside the
  // send is then the source from which the group is rebuilt.
  const Json created = ownChangeRecord(kGroup, 99, std::nullopt, std::nullopt,
                                       {{{A, Me}, Json{{"type", "group_invite"}, {"payload", invitation}}}});
  EXPECT_EQ(created["created"], true);
  // Members come from the invitation in its own order, Me then A, not from the send's recipients,
  // A then Me. The creation time is the record's 99, not the 5 passed as the last argument.
  const std::optional<Group> group = groupOfOwnCreation(kGroup, Me, created, 5);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->memberPubkeys, (QStringList{Me, A}));
  EXPECT_EQ(group->adminPubkeys, QStringList{Me});
  EXPECT_EQ(group->groupKeyHex, K1);
  EXPECT_EQ(group->imageBase64, QStringLiteral("cGlj"));
  EXPECT_EQ(group->creatorProof, proof);
  EXPECT_EQ(toMillis(group->createdAt), 99);
  EXPECT_FALSE(groupOfOwnCreation(QStringLiteral("grp_other"), Me, created, 5)) << "another group";
  EXPECT_FALSE(groupOfOwnCreation(kGroup, A, created, 5)) << "someone else's creation";
  // From here on each record spoils one thing: the creator's signature is absent, then the group
  // key is malformed, then the record is an empty object. Each gives no group rather than a partly
  // filled one.
  Json unproven = invitation;
  unproven.erase("creator_sig");
  EXPECT_FALSE(groupOfOwnCreation(kGroup, Me, ownChangeRecord(kGroup, 99, std::nullopt, std::nullopt,
                                                               {{{A}, Json{{"payload", unproven}}}}), 5));
  Json badKey = invitation;
  badKey["group_key"] = "k";
  EXPECT_FALSE(groupOfOwnCreation(kGroup, Me, ownChangeRecord(kGroup, 99, std::nullopt, std::nullopt,
                                                              {{{A}, Json{{"payload", badKey}}}}), 5));
  EXPECT_FALSE(groupOfOwnCreation(kGroup, Me, Json::object(), 5));
}

// Every sequence of up to six events: a fold that lists me, one that does not, and my own word
// that I left (which the service applies as {out, not by changes}). Against the plain rule: after
// my word I stay out; before it I am out exactly when the last fold left me out.
TEST(GroupIntake, MyStandingFollowsTheChangesUntilMyOwnWord) {
  // The enumerators' order matters twice: they are the base-3 digits of code, and they index the
  // letters of "LDW" in the trace.
  enum Event { listed, dropped, myWord };
  for (int length = 1; length <= 6; ++length) {
    int orders = 1;
    // Counts the sequences of this length, 3 to the power of length: 3 for one event, 729 for six,
    // 1092 over all lengths.
    for (int k = 0; k < length; ++k) orders *= 3;
    for (int code = 0; code < orders; ++code) {
      MyStanding standing;
      bool saidIt = false;
      bool lastFoldDropped = false;
      QString trace;
      // Reads code as base-3 digits, lowest first. With length 2, code 5 gives 5 % 3 = 2 (W), then
      // 1 (D), so the trace is WD. The expected result is out but not by changes, because my word
      // came first and the later fold must not alter it.
      for (int k = 0, rest = code; k < length; ++k, rest /= 3) {
        const Event event = Event(rest % 3);
        trace += QStringLiteral("LDW")[event];
        if (event == myWord) {
          standing = {.out = true, .byChanges = false};
          saidIt = true;
        } else {
          standing = standingAfterFold(standing, event == listed);
          lastFoldDropped = event == dropped;
        }
        const MyStanding expected{.out = saidIt || lastFoldDropped, .byChanges = !saidIt && lastFoldDropped};
        ASSERT_EQ(standing, expected) << trace.toStdString();
      }
    }
  }
}

}  // namespace
}  // namespace brindamel
