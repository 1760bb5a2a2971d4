#include "protocol/group_membership.h"

#include "protocol/group_creation.h"
#include "protocol/group_intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

namespace brindamel {
namespace {

QString key(char c) { return QString(64, QChar::fromLatin1(c)); }

const QString A = key('a');  // creator, admin
const QString B = key('b');  // admin
const QString C = key('c');
const QString X = key('d');
const QString Y = key('e');
const QString K1 = key('1');

// A signed change. `prev` and `head` are the chain links (none: signed before chains).
GroupChange change(const QString& kind, const QString& actor, const QString& target, qint64 epoch,
                   std::optional<qint64> order, std::optional<QString> newKey = std::nullopt,
                   std::optional<QString> prev = QString(), std::optional<QString> head = QString()) {
  GroupAction action;
  action.action = kind;
  action.groupId = QStringLiteral("grp_test");
  action.actorPubkey = actor;
  action.targetPubkey = target;
  action.epoch = epoch;
  action.order = order;
  if (order) {
    action.previous = prev;
    if (kind == QLatin1String("kick_member") || kind == QLatin1String("leave_group")) {
      action.targetHead = kind == QLatin1String("leave_group") ? prev : head;
    }
  }
  if (kind == QLatin1String("kick_member")) {
    action.newKeys = std::map<QString, QString>{};
    if (newKey) action.newKeyDigest = groupKeyDigest(*newKey);
  }
  // Distinct per change; the rules never check it, the service does before a change gets here.
  action.signature = changeDigest(action) + changeDigest(action);
  return *GroupChange::from(action, std::move(newKey));
}

GroupMembership start() { return GroupMembership::fromRecord({A, B, C, X}, {A, B}, K1, 1, GroupMembership::recordStamp(1)); }

struct Case {
  const char* name;
  std::vector<GroupChange> changes;
  QStringList members;
  QStringList admins;
  QString key;
  qint64 epoch;
};

TEST(GroupMembership, ConcurrentChangesEndEqualInEveryOrderAndAcrossARestart) {
  const QString KA = key('7'), KB = key('8'), K2 = key('2');
  const std::vector<Case> cases = {
      {"a departure, then an addition again in the same epoch",
       {change("leave_group", X, X, 1, 2), change("add_member", A, X, 1, 3)},
       {A, B, C, X}, {A, B}, K1, 1},
      {"a removal of a member and its addition again after it",
       {change("kick_member", A, X, 2, 2, K2), change("add_member", A, X, 2, 3, std::nullopt,
                                                       change("kick_member", A, X, 2, 2, K2).id)},
       {A, B, C, X}, {A, B}, K2, 2},
      {"an addition by an admin whom a concurrent removal takes out counts nowhere",
       {change("kick_member", A, B, 2, 2, K2), change("add_member", B, Y, 1, 2)},
       {A, C, X}, {A}, K2, 2},
      {"two admins remove two members in the same epoch: the key comes from both",
       {change("kick_member", A, X, 2, 2, KA), change("kick_member", B, C, 2, 2, KB)},
       {A, B}, {A, B}, groupKeyDigest(QStringLiteral("brindamel-group-epoch-key-v1:") + KA + QStringLiteral(":") + KB), 2},
      {"a promotion crossing a removal of the same member",
       {change("promote_admin", A, X, 1, 2), change("kick_member", B, X, 2, 2, K2)},
       {A, B, C}, {A, B}, K2, 2},
      {"a departure crossing an addition, a promotion and a removal",
       {change("leave_group", C, C, 1, 2), change("add_member", A, Y, 1, 2), change("promote_admin", B, Y, 1, 3),
        change("kick_member", A, X, 2, 4, K2, change("add_member", A, Y, 1, 2).id)},
       {A, B, Y}, {A, B, Y}, K2, 2},
      {"changes signed before counters existed: the removal opens its epoch",
       {change("add_member", A, X, 2, std::nullopt, std::nullopt, std::nullopt),
        change("kick_member", B, X, 2, std::nullopt, K2, std::nullopt, std::nullopt),
        change("leave_group", C, C, 1, std::nullopt, std::nullopt, std::nullopt)},
       {A, B, X}, {A, B}, K2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> order(c.changes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    int orders = 0;
    do {
      // A restart after each prefix: the state read back goes on as the one held.
      for (size_t restartAfter = 0; restartAfter <= order.size(); ++restartAfter) {
        GroupMembership copy = start();
        for (size_t i = 0; i < order.size(); ++i) {
          if (i == restartAfter) copy = *GroupMembership::fromJson(copy.toJson());
          copy.add(c.changes[size_t(order[i])]);
          copy.add(c.changes[size_t(order[i])]);  // delivered twice
        }
        const GroupRoster state = copy.roster();
        EXPECT_EQ(state.members, c.members);
        EXPECT_EQ(state.admins, c.admins);
        EXPECT_EQ(state.key, c.key);
        EXPECT_EQ(state.epoch, c.epoch);
      }
      ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_GT(orders, 1);
  }
}

TEST(GroupMembership, CopiesMergedFromEitherSideEndEqual) {
  const QString K2 = key('2');
  GroupMembership one = start();
  GroupMembership two = start();
  one.add(change("kick_member", A, X, 2, 2, K2));
  one.add(change("add_member", A, Y, 2, 3));
  two.add(change("leave_group", C, C, 1, 2));
  GroupChange withoutKey = change("kick_member", A, X, 2, 2, K2);
  withoutKey.newKey.reset();
  two.add(withoutKey);  // the removed member's copy: no key
  GroupMembership left = one, right = two;
  left.merge(two);
  right.merge(one);
  EXPECT_EQ(left.toJson(), right.toJson());
  EXPECT_EQ(left.roster().members, (QStringList{A, B, Y}));
  EXPECT_EQ(right.roster().key, K2) << "a copy with the key fills in the one without";

  // A newer whole record replaces the older one; the changes after it stay.
  GroupMembership later = GroupMembership::fromRecord({A, B, C}, {A}, K2, 3, GroupMembership::recordStamp(3));
  GroupMembership held = start();
  held.add(change("add_member", B, Y, 3, 9));
  held.add(change("add_member", B, X, 1, 2));  // before the record: in it or not, it decides
  held.merge(later);
  EXPECT_EQ(held.roster().members, (QStringList{A, B, C}));
  EXPECT_EQ(held.roster().admins, QStringList{A}) << "B is no admin in the newer record";
  EXPECT_FALSE(held.add(change("leave_group", C, C, 2, std::nullopt))) << "older than the record";
}

TEST(GroupMembership, CountersStepPastEverythingSeenAndShippedCopiesHoldOnlyTheCurrentKey) {
  const QString K2 = key('2'), K3 = key('3');
  GroupMembership copy = start();
  EXPECT_EQ(copy.nextCounter(), 1);
  copy.add(change("kick_member", A, X, 2, 5, K2));
  copy.add(change("kick_member", A, C, 3, 6, K3));
  EXPECT_EQ(copy.nextCounter(), 7);
  const std::string shipped = copy.toJson(false).dump();
  EXPECT_EQ(shipped.find(toUtf8(K1)), std::string::npos);
  EXPECT_EQ(shipped.find(toUtf8(K2)), std::string::npos);
  EXPECT_NE(shipped.find(toUtf8(K3)), std::string::npos);
  EXPECT_EQ(GroupMembership::fromJson(copy.toJson(false))->roster().key, K3);

  // However many changes come, the copy stays bounded and folds the oldest into its record.
  GroupMembership busy = start();
  for (qint64 n = 1; n <= GroupMembership::kMaxChanges + 40; ++n) {
    busy.add(change(n % 2 ? "add_member" : "kick_member", A, Y, n / 2 + 1, n, K2));
  }
  EXPECT_EQ(busy.changes().size(), GroupMembership::kMaxChanges);
  EXPECT_EQ(busy.roster().members, (QStringList{A, B, C, X}));
  for (const char* broken : {R"({})", R"({"record":{},"changes":[]})",
                             R"({"record":{"members":[],"admins":[],"epoch":1,"stamp":{}},"changes":[]})"}) {
    EXPECT_FALSE(GroupMembership::fromJson(Json::parse(broken))) << broken;
  }
}

// A removed or departed account's own word, whatever stamp it carries, brings nobody in or out
// and sets no key; only its changes that the removal covers count, and an addition after the
// removal brings it back. Admins are removed only by their seniors.
TEST(GroupMembership, ARemovalIsFinalForItsTargetWhateverStampsItSignsAfterwards) {
  const QString K2 = key('2'), KX = key('9');
  const GroupChange promoted = change("promote_admin", A, X, 1, 2);
  const GroupChange xAdds = change("add_member", X, Y, 1, 3);  // X's honest change, seen by A
  const GroupChange removal = change("kick_member", A, X, 2, 4, K2, promoted.id, xAdds.id);
  // Signed by X after its removal, stamped where it likes.
  const GroupChange backdatedKick = change("kick_member", X, A, 2, 1, KX, xAdds.id, QString());
  const GroupChange backdatedAdd = change("add_member", X, key('f'), 1, 3, std::nullopt, xAdds.id);
  const GroupChange backdatedPromote = change("promote_admin", X, C, 1, 3, std::nullopt, xAdds.id);
  const GroupChange lateKick = change("kick_member", X, B, 3, 5, KX, xAdds.id, QString());
  const std::vector<GroupChange> all = {promoted, xAdds, removal, backdatedKick, backdatedAdd, backdatedPromote, lateKick};
  std::vector<int> order(all.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  int seen = 0;
  do {
    if (seen++ % 7 != 0) continue;  // every seventh order of the 5040 keeps the test quick
    GroupMembership copy = start();
    QList<GroupChange> arriving;
    for (const int i : order) arriving.append(all[size_t(i)]);
    copy.addAll(arriving);
    copy = *GroupMembership::fromJson(copy.toJson());
    const GroupRoster state = copy.roster();
    ASSERT_EQ(state.members, (QStringList{A, B, C, Y})) << "X's covered addition of Y stands, nothing else of X";
    ASSERT_EQ(state.admins, (QStringList{A, B}));
    ASSERT_EQ(state.key, K2);
  } while (std::next_permutation(order.begin(), order.end()));

  // X's removal of C, stamped before X's own removal and naming a head C never signed, stands
  // nowhere: it takes none of C's changes with it, so C's later departure counts.
  {
    const GroupChange removed = change("kick_member", A, X, 2, 3, K2, promoted.id, QString());
    const GroupChange forged = change("kick_member", X, C, 2, 1, KX, QString(), QString(64, QChar::fromLatin1('f')));
    const GroupChange departure = change("leave_group", C, C, 2, 4);
    GroupMembership copy = start();
    copy.addAll({promoted, removed});
    copy.take(forged);
    EXPECT_EQ(int(copy.take(departure)), int(GroupChangeTaken::added));
    EXPECT_EQ(copy.roster().members, (QStringList{A, B}));
    EXPECT_EQ(copy.roster().key, K2);
  }

  // A departed admin (here the creator's junior) is as final.
  GroupMembership left = start();
  const GroupChange leaving = change("leave_group", B, B, 1, 2);
  left.add(leaving);
  left.add(change("kick_member", B, C, 1, 1, KX, QString(), QString()));
  left.add(change("add_member", B, key('f'), 1, 3, std::nullopt, leaving.id));
  EXPECT_EQ(left.roster().members, (QStringList{A, C, X}));
  EXPECT_EQ(left.roster().key, K1);

  // Added again after its removal, the account signs anew from there.
  GroupMembership back = start();
  const GroupChange out = change("kick_member", A, X, 2, 2, K2);
  const GroupChange in = change("add_member", A, X, 2, 3, std::nullopt, out.id);
  const GroupChange leaveAgain = change("leave_group", X, X, 2, 4, std::nullopt, QString());
  back.addAll({out, in, leaveAgain});
  EXPECT_EQ(back.roster().members, (QStringList{A, B, C})) << "its departure after the addition counts";

  // Seniority: the junior's removal of a senior is refused, even unseen by the senior, and only
  // the senior's removal of the junior stands.
  GroupMembership duel = start();
  duel.addAll({change("kick_member", B, A, 2, 2, KX), change("kick_member", A, B, 2, 2, K2)});
  EXPECT_EQ(duel.roster().admins, QStringList{A});
  EXPECT_EQ(duel.roster().key, K2);
  EXPECT_TRUE(duel.roster().mayRemove(A, C));
  const GroupRoster two = start().roster();
  EXPECT_TRUE(two.mayRemove(A, B));
  EXPECT_FALSE(two.mayRemove(B, A));
  EXPECT_FALSE(two.mayRemove(C, X)) << "a member removes nobody";
  EXPECT_FALSE(two.mayRemove(A, A));
}

// A fold takes out a removed or departed account's changes that its end does not cover over
// several looks, and keeps out what it took out: only an end that still stands once the changes
// taken out with it are gone may take anything out. Each case holds for the changes coming one by
// one in any order (one whose signer has no right to it yet waits for the next change taken), with
// a restart midway; the first order is the one of the list.
TEST(GroupMembership, OnlyEndsThatStillStandTakeChangesOut) {
  const QString KX = key('9'), K2 = key('2'), lie = key('8'), H = key('f');
  // X, made admin by the creator, left; C, made admin after it, added X back and made it admin
  // again; X left again and went on signing. Its removal of C, stamped where it was still an
  // admin and C not yet one, made C's addition of X fall in a first look.
  const GroupChange promoted = change("promote_admin", A, X, 1, 1);
  const GroupChange left = change("leave_group", X, X, 1, 2);
  const GroupChange promotedC = change("promote_admin", A, C, 1, 3, std::nullopt, promoted.id);
  const GroupChange addedBack = change("add_member", C, X, 1, 4);
  GroupAction departure = change("leave_group", X, X, 1, 7, std::nullopt, key('7')).action;
  departure.targetHead = lie;
  // X, removed by the creator, made H admin with a change stamped before its removal; H, whose
  // copy showed it admin, removed Y while Y was leaving.
  const GroupChange removedX = change("kick_member", A, X, 2, 3, K2, promoted.id, QString());
  const std::vector<Case> cases = {
      {"a leaver added back and made admin again leaves for good",
       {promoted, left, promotedC, addedBack, change("promote_admin", C, X, 1, 5, std::nullopt, addedBack.id),
        change("leave_group", X, X, 1, 6, std::nullopt, left.id),
        change("kick_member", X, C, 1, 1, KX, std::nullopt, QString()), *GroupChange::from(departure),
        change("kick_member", X, C, 1, 7, KX, promotedC.id), change("add_member", X, X, 1, 1),
        change("kick_member", X, C, 2, 2, KX, QString(), lie)},
       {A, C, H, Y}, {A, C}, K1, 1},
      {"a removal by an admin that only a removed admin's forged promotion made takes no departure out",
       {promoted, change("promote_admin", X, H, 1, 2), removedX, change("kick_member", H, Y, 2, 3, KX),
        change("leave_group", Y, Y, 1, 2)},
       {A, C, H}, {A}, K2, 2},
  };
  std::mt19937 random(1951);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> order(c.changes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < 300; ++round) {
      if (round > 0) std::shuffle(order.begin(), order.end(), random);
      GroupMembership copy = GroupMembership::fromRecord({A, C, X, H, Y}, {A}, K1, 1, GroupMembership::recordStamp(1));
      QList<GroupChange> waiting;
      for (size_t n = 0; n < order.size(); ++n) {
        if (n == order.size() / 2) copy = *GroupMembership::fromJson(copy.toJson());
        const GroupChange& next = c.changes[order[n]];
        if (copy.take(next) == GroupChangeTaken::notYet) waiting.append(next);
        else waiting = copy.addAll(waiting);
      }
      const GroupRoster state = copy.roster();
      ASSERT_EQ(state.members, c.members) << "round " << round;
      ASSERT_EQ(state.admins, c.admins) << "round " << round;
      ASSERT_EQ(state.key, c.key) << "round " << round;
      ASSERT_EQ(state.epoch, c.epoch) << "round " << round;
    }
  }
}

// A departure is its signer's own word on where its chain ends, whether the fold lets it stand or
// not, and once chains are in use a change without a link opens no way around them. Each case
// holds in every order the changes may come in, with a restart midway, whatever its signer
// stamps: X (an admin the creator promoted) or the creator itself signs after it left or was
// removed.
TEST(GroupMembership, ASignerThatLeftOrWasRemovedActsNoMoreWhateverItChainsOrLeavesUnlinked) {
  const QString K2 = key('2'), KX = key('9'), S = key('f');
  const GroupChange promoted = change("promote_admin", A, X, 1, 1);
  const GroupChange xAdds = change("add_member", X, Y, 1, 2, std::nullopt, QString());
  const GroupChange xLeaves = change("leave_group", X, X, 1, 10, std::nullopt, xAdds.id);
  // After leaving: an addition of its own account forked off its chain before its departure, and
  // a second departure chained on it that would stand where the first then falls.
  const GroupChange forgedAdd = change("add_member", X, S, 1, 5, std::nullopt, xAdds.id);
  const GroupChange forgedLeave = change("leave_group", X, X, 1, 6, std::nullopt, forgedAdd.id);
  const GroupChange forgedPromote = change("promote_admin", X, S, 1, 5, std::nullopt, forgedAdd.id);
  // A departure alone, stamped before the removal its signer made and then left after.
  const GroupChange xKicks = change("kick_member", X, C, 2, 3, K2, QString(), QString());
  const GroupChange xLeavesAfter = change("leave_group", X, X, 2, 4, std::nullopt, xKicks.id);
  const GroupChange xLeavesBefore = change("leave_group", X, X, 1, 2, std::nullopt, QString());
  // The creator as well.
  const GroupChange aKicks = change("kick_member", A, C, 2, 2, K2, QString(), QString());
  const GroupChange aLeaves = change("leave_group", A, A, 2, 3, std::nullopt, aKicks.id);
  const GroupChange aLeavesBefore = change("leave_group", A, A, 1, 1, std::nullopt, QString());
  // One change without a link while still an admin, far ahead, which its remover's head names;
  // then, removed, unlinked changes stamped before it: its own account added and made admin, a
  // member removed. Only the one named counts (X had no linked change yet, so it is taken).
  const GroupChange unlinked = change("add_member", X, Y, 1, 4000, std::nullopt, std::nullopt);
  const GroupChange removedX = change("kick_member", A, X, 2, 4001, K2, promoted.id, unlinked.id);
  const GroupChange unlinkedAdd = change("add_member", X, S, 1, 3000, std::nullopt, std::nullopt);
  const GroupChange unlinkedPromote = change("promote_admin", X, S, 1, 3001, std::nullopt, std::nullopt);
  const GroupChange unlinkedKick = change("kick_member", X, C, 2, 3002, KX, std::nullopt, std::nullopt);
  const std::vector<Case> cases = {
      {"a change forked off before its departure, with a second departure on it",
       {promoted, xAdds, xLeaves, forgedAdd, forgedLeave}, {A, B, C, Y}, {A, B}, K1, 1},
      {"the same, promoting its own account",
       {promoted, xAdds, xLeaves, forgedAdd, forgedPromote, change("leave_group", X, X, 1, 6, std::nullopt, forgedPromote.id)},
       {A, B, C, Y}, {A, B}, K1, 1},
      {"a departure stamped before its own removal of a member", {promoted, xKicks, xLeavesAfter, xLeavesBefore},
       {A, B}, {A, B}, K2, 2},
      {"the creator's departure stamped before its own removal", {aKicks, aLeaves, aLeavesBefore}, {B, X}, {B}, K2, 2},
      {"unlinked changes of a signer with none linked", {promoted, unlinked, removedX, unlinkedAdd, unlinkedPromote, unlinkedKick},
       {A, B, C, Y}, {A, B}, K2, 2},
      {"unlinked changes of a signer with a linked one",
       {promoted, xAdds, change("kick_member", A, X, 2, 4001, K2, promoted.id, xAdds.id),
        change("add_member", X, S, 1, 1, std::nullopt, std::nullopt),
        change("promote_admin", X, S, 1, 3, std::nullopt, std::nullopt)},
       {A, B, C, Y}, {A, B}, K2, 2},
  };
  auto names = [](const QStringList& accounts) {
    std::string text;
    for (const QString& account : accounts) text += char(account.at(0).toLatin1());
    return text;
  };
  for (const Case& c : cases) {
    std::vector<size_t> order(c.changes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      GroupMembership copy = start();
      QList<GroupChange> waiting;
      for (size_t n = 0; n < order.size(); ++n) {
        if (n == order.size() / 2) copy = *GroupMembership::fromJson(copy.toJson());
        const GroupChange& next = c.changes[order[n]];
        if (copy.take(next) == GroupChangeTaken::notYet) waiting.append(next);
        else waiting = copy.addAll(waiting);
      }
      const GroupRoster state = copy.roster();
      if (state.members != c.members || state.admins != c.admins || state.key != c.key || state.epoch != c.epoch) {
        std::string arrived;
        for (const size_t i : order) arrived += std::to_string(i);
        ADD_FAILURE() << c.name << ", arriving as " << arrived << ": members " << names(state.members) << ", admins "
                      << names(state.admins) << ", epoch " << state.epoch;
        break;  // one order per case says enough
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }

  // A copy from before chains, whose removal names one unlinked change of X: that change counts,
  // and the others X stamped before it do not come along.
  GroupMembership legacy = start();
  const GroupChange oldPromotion = change("promote_admin", A, X, 1, std::nullopt);
  const GroupChange named = change("add_member", X, S, 1, std::nullopt);
  const GroupChange beside = change("add_member", X, Y, 1, std::nullopt);  // sorted before it
  legacy.addAll({oldPromotion, named, beside});
  ASSERT_TRUE(legacy.roster().members.contains(Y));
  legacy.take(change("kick_member", A, X, 2, 2, K2, QString(), named.id));
  EXPECT_EQ(names(legacy.roster().members), "abcf");
}

// Counters and epochs a peer chooses stay within a step of what is held and never overflow;
// departures come only from members at their place.
TEST(GroupMembership, NumbersAPeerChoosesAreBoundedAndOnlyMembersLeave) {
  GroupMembership copy = start();
  EXPECT_EQ(copy.take(change("leave_group", X, X, 1, GroupMembership::kMaxStep + 5)), GroupChangeTaken::notYet);
  EXPECT_EQ(copy.take(change("add_member", A, Y, GroupMembership::kMaxStep + 5, 1)), GroupChangeTaken::notYet);
  EXPECT_TRUE(copy.changes().isEmpty());

  // Out of reach only until what brings it within reach is held, in either order (service seed
  // 6025477279820069588: a removed admin's removal stamped far ahead, which the creator held once
  // its own next change was, set the creator's counter, and a newcomer that took its changes in
  // stamp order refused its own addition).
  const GroupChange ahead = change("add_member", A, Y, 1, GroupMembership::kMaxStep + 3);
  const GroupChange near = change("add_member", A, key('7'), 1, 4);
  for (const bool nearFirst : {true, false}) {
    GroupMembership either = start();
    QList<GroupChange> waiting;
    for (const GroupChange& c : nearFirst ? QList<GroupChange>{near, ahead} : QList<GroupChange>{ahead, near}) {
      if (either.take(c) == GroupChangeTaken::notYet) waiting.append(c);
      else waiting = either.addAll(waiting);
    }
    EXPECT_TRUE(waiting.isEmpty()) << nearFirst;
    EXPECT_TRUE(either.roster().members.contains(Y)) << nearFirst;
    EXPECT_EQ(either.changes().size(), 2) << nearFirst;
  }
  EXPECT_EQ(copy.take(change("leave_group", Y, Y, 1, 2)), GroupChangeTaken::notYet) << "never a member";
  EXPECT_EQ(copy.take(change("leave_group", A, C, 1, 2)), GroupChangeTaken::refused) << "not its own";
  EXPECT_EQ(copy.take(change("add_member", C, Y, 1, 2)), GroupChangeTaken::notYet) << "no admin";
  const GroupChange removal = change("kick_member", A, X, 2, 3, key('2'));
  EXPECT_EQ(copy.take(removal), GroupChangeTaken::added);
  EXPECT_EQ(copy.take(change("leave_group", X, X, 2, 4)), GroupChangeTaken::notYet) << "removed before it";
  EXPECT_EQ(copy.changes().size(), 1);

  // Walked up step by step to the largest counter, the next one is still the largest.
  GroupMembership far = GroupMembership::fromRecord({A, B}, {A}, K1, 1,
                                                    GroupStamp{1, GroupAction::kMaxNumber - 1, 1, A});
  EXPECT_EQ(far.take(change("add_member", A, C, 1, GroupAction::kMaxNumber)), GroupChangeTaken::added);
  EXPECT_EQ(far.nextCounter(), GroupAction::kMaxNumber);
  Json action = change("add_member", A, C, 1, 2).action.toJson();
  for (const Json& bad : {Json(GroupAction::kMaxNumber + 1), Json(std::numeric_limits<int64_t>::max()), Json(0)}) {
    action["order"] = bad;
    EXPECT_THROW(GroupAction::fromJson(action), RecordFormatError) << bad.dump();
  }
  action["order"] = 2;
  action["epoch"] = -1;
  EXPECT_THROW(GroupAction::fromJson(action), RecordFormatError);
  Json record = start().toJson();
  record["record"]["stamp"]["epoch"] = std::numeric_limits<int64_t>::max();
  EXPECT_FALSE(GroupMembership::fromJson(record));
}

// One change is one change whatever copy of its signature came, the fold's store keeps only
// what it reads and stays within its bytes.
TEST(GroupMembership, OneChangeHasOneIdentityAndTheStoreStaysWithinItsBytes) {
  GroupMembership copy = start();
  const GroupChange addition = change("add_member", A, Y, 1, 2);
  Json recased = addition.action.toJson();
  recased["signature"] = toUtf8(addition.action.signature.toUpper());
  recased["actorPublicId"] = toUtf8(A);
  recased["unknown"] = std::string(500, 'z');
  EXPECT_TRUE(copy.add(addition));
  const GroupChange again = *GroupChange::from(GroupAction::fromJson(recased));
  EXPECT_EQ(again.id, addition.id);
  EXPECT_EQ(again.action.signature, addition.action.signature);
  EXPECT_EQ(copy.take(again), GroupChangeTaken::held);
  EXPECT_EQ(copy.toJson().dump().find("unknown"), std::string::npos);

  GroupAction pictured = addition.action;
  pictured.newImage = QString(4000, u'a');
  EXPECT_FALSE(GroupChange::from(pictured)) << "a membership change carries no picture";
  GroupAction huge = addition.action;
  huge.targetPubkey = QString(4000, u'b');
  EXPECT_EQ(copy.take(*GroupChange::from(huge)), GroupChangeTaken::refused);

  for (qint64 n = 3; n < 3 + 400; ++n) copy.add(change("promote_admin", A, A, 1, n, std::nullopt, QString()));
  EXPECT_LE(copy.heldBytes(), GroupMembership::kMaxBytes);
  EXPECT_LE(copy.changes().size(), GroupMembership::kMaxChanges);
  EXPECT_TRUE(copy.roster().members.contains(Y));
}

// After removals that did not see each other, only a member that got the key of each holds the
// epoch's key: neither removed member does.
TEST(GroupMembership, ConcurrentRemovalsLeaveNoRemovedMemberWithTheKey) {
  const QString KA = key('7'), KC = key('8');
  const GroupChange byA = change("kick_member", A, X, 2, 2, KA);
  const GroupChange byB = change("kick_member", B, C, 2, 2, KC);
  auto without = [](GroupChange c) {
    c.newKey.reset();
    return c;
  };
  GroupMembership everyone = start(), atX = start(), atC = start();
  everyone.addAll({byA, byB});
  atX.addAll({without(byA), byB});  // A's key did not go to X
  atC.addAll({byA, without(byB)});
  ASSERT_TRUE(everyone.roster().key);
  EXPECT_NE(everyone.roster().key, KA);
  EXPECT_NE(everyone.roster().key, KC);
  EXPECT_FALSE(atX.roster().key);
  EXPECT_FALSE(atC.roster().key);
  GroupMembership shipped = *GroupMembership::fromJson(everyone.toJson(/*withKeys=*/false));
  EXPECT_EQ(shipped.roster().key, everyone.roster().key) << "a newcomer gets every key the current one needs";
}

// Signatures for the tests: each account's is the digest of its key and the text, twice (as
// change() signs).
QString signAs(const QString& signer, const QString& text) {
  const QString digest = groupImageDigest(signer + QLatin1Char('\n') + text);
  return digest + digest;
}
bool verifyAs(const QString& signer, const QString& text, const QString& signature) {
  return signature == signAs(signer, text);
}

const QString N = key('f');  // the newcomer

// A group past its window: A promotes B, B removes X with K2 (epoch 2), then enough changes to
// fold both into the record; last, A adds the newcomer.
GroupMembership foldedGroup() {
  GroupMembership copy = GroupMembership::fromRecord({A, B, C, X}, {A}, K1, 1, GroupMembership::recordStamp(1));
  copy.add(change("promote_admin", A, B, 1, 1));
  copy.add(change("kick_member", B, X, 2, 2, key('2')));
  for (qint64 n = 3; n < 3 + GroupMembership::kMaxChanges + 10; ++n) copy.add(change("promote_admin", A, A, 2, n));
  copy.add(change("add_member", A, N, 2, 3 + GroupMembership::kMaxChanges + 10));
  return copy;
}

// What an inviter sends: the creator's first record (members A, B, C, X; key K1) and its copy,
// the record signed by `signer`.
Json invitation(const GroupMembership& held, const QString& signer) {
  Json invite = Json{{"group_id", "grp_test"}, {"creator_pubkey", toUtf8(A)}, {"group_key", toUtf8(key('2'))}};
  GroupCreationProof proof;
  proof.salt = QString(32, u'0');
  proof.signature = QStringLiteral("s");
  proof.firstKeyDigest = groupKeyDigest(K1);
  proof.firstSignature = QStringLiteral("s");
  proof.firstMembers = QStringList{A, B, C, X};
  GroupCreation::addToInvite(invite, proof);
  GroupCreation::addMembership(invite, held, signer, signAs(signer, held.recordText(QStringLiteral("grp_test"), signer)));
  return invite;
}

// As the newcomer takes `invite` from `sender` (by default, the admin who signed its record).
GroupMembership newcomerOf(const Json& invite, std::optional<QString> sender = std::nullopt) {
  if (!sender) sender = fromUtf8(invite.value("record_signer", std::string()));
  return GroupCreation::invitedMembership(QStringLiteral("grp_test"), invite, *sender, verifyAs);
}

TEST(GroupMembership, ANewcomerProvesAGroupWhosePromotionAndRemovalWereFolded) {
  const GroupMembership held = *GroupMembership::fromJson(foldedGroup().toJson());  // across a restart too
  ASSERT_TRUE(held.compacted());
  ASSERT_LE(held.heldBytes(), GroupMembership::kMaxBytes);
  ASSERT_FALSE(std::any_of(held.changes().cbegin(), held.changes().cend(),
                           [](const GroupChange& c) { return c.action.action == QLatin1String("kick_member"); }))
      << "the removal was folded";
  const std::optional<GroupChange> why = held.newestNaming(X);
  ASSERT_TRUE(why) << "a folded removal still names its target";
  EXPECT_EQ(why->action.action, QStringLiteral("kick_member"));

  for (const QString& signer : {A, B}) {
    SCOPED_TRACE(signer.left(1).toStdString());
    const GroupMembership newcomer = newcomerOf(invitation(held, signer));
    EXPECT_TRUE(newcomer.provenFrom(A, groupKeyDigest(K1)));
    const GroupRoster state = newcomer.roster();
    EXPECT_EQ(state.members, (QStringList{A, B, C, N}));
    EXPECT_EQ(state.admins, (QStringList{A, B}));
    EXPECT_EQ(state.key, key('2'));
    EXPECT_EQ(state.epoch, 2);
  }
}

// A record signed by anyone but an admin the proof reaches, or one that ranks its signer above a
// senior, is not a newcomer's start: it starts from the creator's first record, where the folded
// removal and key are not, and proves nothing past it.
TEST(GroupMembership, APlantedRecordIsRefused) {
  const GroupMembership held = foldedGroup();
  const QString K2 = key('2');
  auto resigned = [&](const QString& signer, const std::function<void(Json&)>& edit) {
    Json invite = invitation(held, signer);
    edit(invite["membership"]["record"]);
    const GroupMembership edited = *GroupMembership::fromJson(invite["membership"]);
    invite["record_sig"] = toUtf8(signAs(signer, edited.recordText(QStringLiteral("grp_test"), signer)));
    return invite;
  };
  auto plant = [](Json& record) { record["members"].push_back(toUtf8(Y)); };
  auto dropProof = [](const char* kind) {
    return [kind](Json& record) {
      Json kept = Json::array();
      for (const Json& item : record["proof"]) {
        if (item["action"]["action"] != kind) kept.push_back(item);
      }
      record["proof"] = kept;
    };
  };
  const std::vector<std::pair<const char*, Json>> planted = {
      {"signed by a plain member", resigned(C, [&](Json& r) { plant(r); r["admins"].push_back(toUtf8(C)); })},
      {"signed by an account the group never had", resigned(Y, [&](Json& r) { plant(r); })},
      {"the signer ranked above the creator",
       resigned(B, [](Json& r) { r["admins"] = Json::array({toUtf8(B), toUtf8(A)}); })},
      {"the creator left out of the admins", resigned(B, [](Json& r) { r["admins"] = Json::array({toUtf8(B)}); })},
      {"the signer's promotion left out", resigned(B, dropProof("promote_admin"))},
      {"an epoch its removals do not reach", resigned(B, [](Json& r) { r["epoch"] = 3; })},
      {"a removal of a senior among the key's removals", resigned(B, [](Json& r) {
         const GroupChange junior = change("kick_member", B, A, 2, 3, key('9'));
         r["proof"].push_back(Json{{"action", junior.action.toJson()}, {"key", toUtf8(key('9'))}});
       })},
      {"a stamp far past every signed change",
       resigned(B, [](Json& r) { r["stamp"]["counter"] = GroupAction::kMaxNumber - 1; })},
      {"a stamp within a step past every signed change",
       resigned(B, [](Json& r) { r["stamp"]["counter"] = r["stamp"]["counter"].get<qint64>() + 4000; })},
      {"a head of the creator's that no signed change stands behind", resigned(B, [](Json& r) {
         r["heads"][toUtf8(A)] = toUtf8(key('7'));
         r["head_stamps"][toUtf8(A)] = r["stamp"];
         r["head_stamps"][toUtf8(A)]["actor"] = toUtf8(A);
       })},
      {"a signature over another record", [&] {
         Json invite = invitation(held, B);
         plant(invite["membership"]["record"]);
         return invite;
       }()},
  };
  for (const auto& [name, invite] : planted) {
    SCOPED_TRACE(name);
    const GroupMembership newcomer = newcomerOf(invite);
    EXPECT_FALSE(newcomer.compacted());
    EXPECT_FALSE(newcomer.roster().members.contains(Y));
    EXPECT_FALSE(newcomer.provenFrom(A, groupKeyDigest(K1)) && newcomer.roster().key == K2);
  }
  // A record signed by a current admin is taken only from that admin: relayed by another
  // member (here a removed admin's record, which may list it still) it is not.
  const Json honest = invitation(held, B);
  EXPECT_TRUE(newcomerOf(honest).compacted());
  EXPECT_FALSE(newcomerOf(honest, C).compacted());

  // Nor does a member's copy take in a merge a record stamped past what signed changes reach:
  // every later change would be taken for held there.
  Json ahead = held.toJson(/*withKeys=*/false);
  ahead["record"]["stamp"]["counter"] = ahead["record"]["stamp"]["counter"].get<qint64>() + 4000;
  const GroupMembership aheadCopy = *GroupMembership::fromJson(ahead);
  GroupMembership member = start();
  member.merge(aheadCopy);
  EXPECT_LT(member.recordStampHeld(), aheadCopy.recordStampHeld());
  GroupMembership refreshed = start();
  refreshed.merge(*GroupMembership::fromJson(held.toJson(/*withKeys=*/false)));
  EXPECT_EQ(refreshed.recordStampHeld(), held.recordStampHeld()) << "the honest record is taken";
  EXPECT_EQ(refreshed.roster().members, held.roster().members);
}

// Copies that fold at different points judge a change older than their records alike: the heads
// the record keeps tell a change folded already from one never seen, which is folded right after
// the record, and the key of an epoch comes from its removals in the order of their stamps.
TEST(GroupMembership, CopiesThatFoldedAtDifferentPointsEndEqualAfterALateOldChange) {
  const QString KA = key('7'), KB = key('8');
  QList<GroupChange> group;
  group.append(change("promote_admin", A, B, 1, 1));
  group.append(change("kick_member", A, X, 2, 2, KA));
  for (qint64 n = 3; n < 3 + GroupMembership::kMaxChanges + 12; ++n) group.append(change("promote_admin", A, A, 2, n));
  // B's, signed before it saw anything of A's but the promotion, delivered late.
  const GroupChange late = change("add_member", B, Y, 1, 2);
  const GroupChange lateRemoval = change("kick_member", B, C, 2, 3, KB, late.id);
  const GroupChange again = change("add_member", A, X, 2, 3 + GroupMembership::kMaxChanges + 12, std::nullopt,
                                   group.back().id);

  const GroupMembership creatorOnly = GroupMembership::fromRecord({A, B, C, X}, {A}, K1, 1, GroupMembership::recordStamp(1));
  GroupMembership early = creatorOnly, first = creatorOnly, never = creatorOnly;
  early.addAll(QList<GroupChange>{late, lateRemoval} + group);  // folds them at their places
  first.addAll(group);  // folds A's removal before B's changes come
  first.addAll({late, lateRemoval});
  for (const GroupChange& c : group.mid(0, 60)) never.add(c);
  never.addAll({late, lateRemoval});
  never.addAll(group.mid(60));
  for (GroupMembership* copy : {&early, &first, &never}) {
    copy->add(again);
    copy->add(group[1]);  // A's removal of X again, long folded: it does not take X out again
  }
  ASSERT_TRUE(first.compacted());
  ASSERT_GT(first.recordStampHeld(), late.stamp()) << "B's changes came after their place was folded";
  const GroupRoster expected = early.roster();
  EXPECT_EQ(expected.members, (QStringList{A, B, Y, X}));
  EXPECT_EQ(expected.key, groupKeyDigest(QStringLiteral("brindamel-group-epoch-key-v1:") + KA + QStringLiteral(":") + KB));
  for (const GroupMembership* copy : {&first, &never}) {
    const GroupRoster state = GroupMembership::fromJson(copy->toJson())->roster();
    EXPECT_EQ(state.members, expected.members);
    EXPECT_EQ(state.admins, expected.admins);
    EXPECT_EQ(state.key, expected.key);
    EXPECT_EQ(state.epoch, expected.epoch);
  }
}

// A's additions of Y and N reach D only after a burst of A's newer changes filled D's window and
// folded the one after them on A's chain: D's record keeps that stretch of A's chain as a gap, not
// as folded, and judges each of them when it comes, in any order and across restarts, as A did in
// time; what was folded is still held. A newcomer D invites meanwhile gets the gap, signed with the
// record, and takes them too.
TEST(GroupMembership, ChangesDelayedPastTheWindowAreJudgedWhereTheirSignersNewerChangeWasFolded) {
  const GroupChange addY = change("add_member", A, Y, 1, 1);
  const GroupChange addN = change("add_member", A, N, 1, 2, std::nullopt, addY.id);
  QList<GroupChange> burst;
  QString prev = addN.id;
  for (qint64 n = 3; n < 3 + GroupMembership::kMaxChanges + 6; ++n) {
    burst.append(change("promote_admin", A, A, 1, n, std::nullopt, prev));
    prev = burst.back().id;
  }
  auto restarted = [](const GroupMembership& copy) { return *GroupMembership::fromJson(copy.toJson()); };
  const GroupMembership creatorOnly = GroupMembership::fromRecord({A, B, C, X}, {A}, K1, 1, GroupMembership::recordStamp(1));

  GroupMembership atA = creatorOnly;
  for (const GroupChange& c : QList<GroupChange>{addY, addN} + burst) ASSERT_EQ(atA.take(c), GroupChangeTaken::added);
  GroupMembership atD = creatorOnly;
  const qsizetype early = GroupMembership::kMaxChanges + 3;
  for (const GroupChange& c : burst.mid(0, early)) ASSERT_EQ(atD.take(c), GroupChangeTaken::added);
  atD = restarted(atD);
  ASSERT_GT(atD.recordStampHeld(), burst.front().stamp()) << "A's change after N's addition was folded";

  const GroupMembership newcomer = newcomerOf(invitation(atD, A));
  ASSERT_TRUE(newcomer.compacted()) << "D's folded record, signed with its gap, is the newcomer's start";
  Json forged = invitation(atD, A);
  forged["membership"]["record"]["gaps"] = Json::array();
  EXPECT_FALSE(newcomerOf(forged).compacted()) << "a record's gaps are signed with it";

  EXPECT_EQ(atD.take(addY), GroupChangeTaken::added) << "inside the gap, though no folded change names it";
  atD = restarted(atD);
  EXPECT_EQ(atD.take(addN), GroupChangeTaken::added);
  for (const GroupChange& c : QList<GroupChange>{burst.front(), addN, addY}) {
    EXPECT_EQ(atD.take(c), GroupChangeTaken::held) << "folded now: taken once";
  }
  for (const GroupChange& c : burst.mid(early)) ASSERT_EQ(atD.take(c), GroupChangeTaken::added);
  EXPECT_EQ(atD.headOf(A), burst.back().id) << "a late change is no signer's newest";

  const GroupRoster expected = atA.roster();
  EXPECT_EQ(expected.members, (QStringList{A, B, C, X, Y, N}));
  for (const GroupMembership& copy : {atD, restarted(atD)}) {
    const GroupRoster state = copy.roster();
    EXPECT_EQ(state.members, expected.members);
    EXPECT_EQ(state.admins, expected.admins);
    EXPECT_EQ(state.key, expected.key);
    EXPECT_EQ(state.epoch, expected.epoch);
  }
  // The other way round: each is judged right after the record as it comes, so N joins first.
  GroupMembership invited = newcomer;
  for (const GroupChange& c : QList<GroupChange>{addN, addY} + burst.mid(early)) {
    EXPECT_EQ(invited.take(c), GroupChangeTaken::added);
  }
  EXPECT_EQ(invited.roster().members, (QStringList{A, B, C, X, N, Y}));
}

// A removed admin's change, stamped before its removal and not on the chain its remover held,
// counts nowhere, also when a copy folds it into its record while the removal stays held after
// it: the record is folded as all the changes held fold.
TEST(GroupMembership, AChangeTheHeldChangesTakeOutIsNotFoldedIntoTheRecord) {
  const QString F0 = key('7');
  QList<GroupChange> filler;
  QString previous;
  for (qint64 n = 4; n < 4 + GroupMembership::kMaxChanges; ++n) {
    filler.append(change("promote_admin", A, A, 1, n, std::nullopt, previous));
    previous = filler.back().id;
  }
  const GroupChange removal = change("kick_member", A, B, 2, 4 + GroupMembership::kMaxChanges, key('2'), previous, QString());
  const GroupChange unseen = change("add_member", B, F0, 1, 3);
  GroupMembership copy = start(), twin = start();
  for (GroupMembership* c : {&copy, &twin}) {
    c->addAll(filler);
    c->take(removal);
  }
  copy.take(unseen);
  ASSERT_TRUE(copy.compacted());
  EXPECT_FALSE(copy.roster().members.contains(F0));
  EXPECT_EQ(copy.roster().members, twin.roster().members);
  EXPECT_EQ(copy.roster().admins, twin.roster().admins);
}

// An admin sends a change to one member only and chains its next changes beside it (naming the
// same previous change). Whether a copy holds the fork before it folds past that place or gets it
// after, the change counts there: a head covers only the chain it stands on.
TEST(GroupMembership, AChangeForkedBesideItsSignersChainCountsWhereverTheCopiesFolded) {
  const QString F = key('7'), G = key('8');
  const GroupChange first = change("add_member", B, Y, 1, 1);
  const GroupChange toOne = change("add_member", B, F, 1, 2, std::nullopt, first.id);
  const GroupChange beside = change("add_member", B, G, 1, 3, std::nullopt, first.id);
  const GroupChange next = change("kick_member", B, C, 2, 4, key('2'), beside.id, QString());
  QList<GroupChange> filler;
  QString previous;
  for (qint64 n = 5; n < 5 + GroupMembership::kMaxChanges + 8; ++n) {
    filler.append(change("promote_admin", A, A, 2, n, std::nullopt, previous));
    previous = filler.back().id;
  }
  GroupMembership heldItFirst = start(), gotItLate = start();
  heldItFirst.addAll({first, toOne, beside, next});
  heldItFirst.addAll(filler);
  gotItLate.addAll({first, beside, next});
  gotItLate.addAll(filler);
  ASSERT_TRUE(gotItLate.compacted());
  ASSERT_TRUE(std::none_of(gotItLate.changes().cbegin(), gotItLate.changes().cend(),
                           [&](const GroupChange& c) { return c.id == next.id; }))
      << "folded past the fork";
  EXPECT_EQ(gotItLate.take(toOne), GroupChangeTaken::added);
  for (GroupMembership* copy : {&heldItFirst, &gotItLate}) {
    *copy = *GroupMembership::fromJson(copy->toJson());
    QStringList members = copy->roster().members;
    EXPECT_TRUE(members.contains(F)) << "the forked change counts";
    members.sort();
    EXPECT_EQ(members, (QStringList{F, G, A, B, X, Y}));
    EXPECT_EQ(copy->take(toOne), GroupChangeTaken::held) << "once held, held for good";
    EXPECT_EQ(copy->take(first), GroupChangeTaken::held);
    EXPECT_EQ(copy->take(filler.front()), GroupChangeTaken::held);
  }
}

// A signer whose every change names a previous one nobody has opens a gap at each fold: the gaps
// stay within their bounds and the budget, and come back whole after a restart.
TEST(GroupMembership, GapsAnySignerOpensStayBounded) {
  GroupMembership copy = GroupMembership::fromRecord({A, B, C, X}, {A, B}, K1, 1, GroupMembership::recordStamp(1));
  for (qint64 n = 1; n <= GroupMembership::kMaxChanges + 40; ++n) {
    const QString& signer = n % 2 ? A : B;
    copy.add(change("promote_admin", signer, signer, 1, n, std::nullopt, groupKeyDigest(QString::number(n))));
  }
  const Json gaps = copy.toJson()["record"]["gaps"];
  ASSERT_TRUE(gaps.is_array());
  EXPECT_EQ(gaps.size(), size_t(2 * GroupMembership::kMaxGapsPerSigner));
  EXPECT_LE(copy.heldBytes(), GroupMembership::kMaxBytes);
  const GroupMembership restarted = *GroupMembership::fromJson(copy.toJson());
  EXPECT_EQ(restarted.toJson(), copy.toJson());
  EXPECT_EQ(restarted.heldBytes(), copy.heldBytes());
}

GroupChange signedChange(GroupAction action) {
  action.groupId = QStringLiteral("grp_test");
  if (action.action == QLatin1String("kick_member")) action.newKeys = std::map<QString, QString>{};
  // Distinct per change; the rules never check it, the service does before a change gets here.
  action.signature = changeDigest(action) + changeDigest(action);
  return *GroupChange::from(action);
}

// What the service signs for a member leaving: the epoch its copy folds to, stamped as the
// service stamps its own changes.
GroupChange departureAsSigned(const GroupMembership& copy, const QString& me) {
  GroupAction action;
  action.action = QStringLiteral("leave_group");
  action.groupId = QStringLiteral("grp_test");
  action.actorPubkey = me;
  action.targetPubkey = me;
  action.epoch = copy.roster().epoch;
  stampOwnChange(action, copy, me, SignedHere{});
  return signedChange(action);
}

// A member's own departure, stamped as its device stamps it, ends its membership. Here the member
// C was removed by B in epoch 2 and added back by B in the same epoch; C's copy got the addition
// but neither the removal nor that epoch's key, so it still folds to epoch 1. Signed in epoch 1,
// the departure would sort before the addition C has already seen, and the addition would bring C
// back, at C's copy and at every other.
TEST(GroupMembershipDeparture, AMemberAddedBackInAnEpochItHasNoKeyForLeavesForGood) {
  GroupAction removal;
  removal.action = QStringLiteral("kick_member");
  removal.actorPubkey = B;
  removal.targetPubkey = C;
  removal.epoch = 2;
  removal.order = 2;
  removal.previous = removal.targetHead = QString();
  const GroupChange removed = signedChange(removal);
  GroupAction addition;
  addition.action = QStringLiteral("add_member");
  addition.actorPubkey = B;
  addition.targetPubkey = C;
  addition.epoch = 2;
  addition.order = 3;
  addition.previous = removed.id;
  const GroupChange addedBack = signedChange(addition);

  GroupMembership atC = start();
  ASSERT_EQ(atC.take(addedBack), GroupChangeTaken::added);
  ASSERT_TRUE(atC.roster().members.contains(C));
  const GroupChange departure = departureAsSigned(atC, C);
  EXPECT_EQ(atC.take(departure), GroupChangeTaken::added);
  EXPECT_FALSE(atC.roster().members.contains(C));

  // A device that holds the removal, the addition and the departure, in any order.
  for (const bool departureFirst : {false, true}) {
    SCOPED_TRACE(departureFirst ? "the departure first" : "the departure last");
    GroupMembership elsewhere = start();
    if (departureFirst) elsewhere.take(departure);
    elsewhere.take(removed);
    elsewhere.take(addedBack);
    if (!departureFirst) elsewhere.take(departure);
    EXPECT_FALSE(elsewhere.roster().members.contains(C));
  }
}

TEST(GroupAction, AnOrderedChangeSignsItsOrderAndTheFullDigestOfThePicture) {
  GroupAction action;
  action.action = QStringLiteral("update_info");
  action.groupId = QStringLiteral("g");
  action.actorPubkey = A;
  action.newName = QStringLiteral("N");
  action.newImage = QStringLiteral("abc");
  action.epoch = 2;
  EXPECT_EQ(action.canonicalData(), QStringLiteral("g:update_info::N:756227931:2"));
  action.order = 4;
  EXPECT_EQ(action.canonicalData(),
            QStringLiteral("g:update_info::N:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad:2:o4"));
  action.signature = QStringLiteral("s");
  EXPECT_EQ(GroupAction::fromJson(action.toJson()).order, 4);
  Json zero = action.toJson();
  zero["order"] = 0;
  EXPECT_THROW(GroupAction::fromJson(zero), RecordFormatError);

  // Two pictures with one 30-bit hash are cheap to find; under an ordered signature they differ.
  std::unordered_map<uint32_t, QString> seen;
  QString one, other;
  for (int n = 0; one.isEmpty(); ++n) {
    const QString picture = QStringLiteral("iVBOR") + QString::number(n);
    const auto [at, fresh] = seen.emplace(groupImageHash(picture), picture);
    if (!fresh) std::tie(one, other) = std::pair{at->second, picture};
  }
  GroupAction first = action, second = action;
  first.newImage = one;
  second.newImage = other;
  first.order = second.order = std::nullopt;
  EXPECT_EQ(first.canonicalData(), second.canonicalData()) << "the hash signed before orders";
  first.order = second.order = 4;
  EXPECT_NE(first.canonicalData(), second.canonicalData());
}

}  // namespace
}  // namespace brindamel
