#include "protocol/group_membership.h"

#include <gtest/gtest.h>

#include <algorithm>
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

GroupChange change(const QString& kind, const QString& actor, const QString& target, qint64 epoch,
                   std::optional<qint64> order, std::optional<QString> newKey = std::nullopt) {
  GroupAction action;
  action.action = kind;
  action.groupId = QStringLiteral("grp_test");
  action.actorPubkey = actor;
  action.targetPubkey = target;
  action.epoch = epoch;
  action.order = order;
  if (kind == QLatin1String("kick_member")) action.newKeys = std::map<QString, QString>{};
  // Distinct per change; the rules never check it, the service does before a change gets here.
  action.signature = action.canonicalData();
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
       {change("kick_member", A, X, 2, 2, K2), change("add_member", A, X, 2, 3)},
       {A, B, C, X}, {A, B}, K2, 2},
      {"an addition by an admin whom a concurrent removal takes out",
       {change("kick_member", A, B, 2, 2, K2), change("add_member", B, Y, 1, 2)},
       {A, C, X, Y}, {A}, K2, 2},
      {"two admins remove two members in the same epoch",
       {change("kick_member", A, X, 2, 2, KA), change("kick_member", B, C, 2, 2, KB)},
       {A, B}, {A, B}, KB, 2},
      {"a promotion crossing a removal of the same member",
       {change("promote_admin", A, X, 1, 2), change("kick_member", B, X, 2, 2, K2)},
       {A, B, C}, {A, B}, K2, 2},
      {"a departure crossing an addition, a promotion and a removal",
       {change("leave_group", C, C, 1, 2), change("add_member", A, Y, 1, 2), change("promote_admin", B, Y, 1, 3),
        change("kick_member", A, X, 2, 4, K2)},
       {A, B, Y}, {A, B, Y}, K2, 2},
      {"changes signed before counters existed: the removal opens its epoch",
       {change("add_member", A, X, 2, std::nullopt), change("kick_member", B, X, 2, std::nullopt, K2),
        change("leave_group", C, C, 1, std::nullopt)},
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
  two.add(change("kick_member", A, X, 2, 2));  // the removed member's copy: no key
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
