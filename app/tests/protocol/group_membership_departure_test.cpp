// A member's own departure, stamped as its device stamps it, ends its membership. Here the member
// C was removed by B in epoch 2 and added back by B in the same epoch; C's copy got the addition
// but neither the removal nor that epoch's key, so it still folds to epoch 1. Signed in epoch 1,
// the departure would sort before the addition C has already seen, and the addition would bring C
// back, at C's copy and at every other.
#include "protocol/group_intake.h"
#include "protocol/group_membership.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

QString key(char c) { return QString(64, QChar::fromLatin1(c)); }

const QString A = key('a');  // creator, admin
const QString B = key('b');  // admin
const QString C = key('c');
const QString X = key('d');

GroupMembership start() { return GroupMembership::fromRecord({A, B, C, X}, {A, B}, key('1'), 1, GroupMembership::recordStamp(1)); }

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

}  // namespace
}  // namespace brindamel
