#include "run_model.h"

#include <gtest/gtest.h>

namespace brindamel::testing {
namespace {

constexpr int kA = 0, kB = 1, kC = 2, kE = 4;

// A message that reached its receiver at `arrival` (never, when nullopt).
ArrivedBefore arrivedAt(std::optional<Moment> arrival) {
  return [arrival](Moment at) { return arrival && *arrival < at; };
}

Route route(int sender, int receiver, std::optional<Moment> leftAt = std::nullopt) {
  return Route{sender, receiver, leftAt};
}

TEST(RunModel, MembershipFollowsTheRunsChangesInOrder) {
  RunModel model;
  model.created("g", kA, {kB, kC}, 0);
  EXPECT_TRUE(model.left("g", kB, 100));
  EXPECT_FALSE(model.removed("g", kA, kB, 110)) << "removing one who already left changes nothing";
  EXPECT_TRUE(model.added("g", kA, kB, 200));
  EXPECT_FALSE(model.isMember("g", kB, 150));
  EXPECT_TRUE(model.isMember("g", kB, 250));
  EXPECT_EQ(model.members("g"), (std::set<int>{kA, kB, kC}));

  // A second admin acts, then is removed: what it does afterwards does not stand.
  EXPECT_FALSE(model.removed("g", kB, kC, 300)) << "not an admin yet";
  EXPECT_TRUE(model.promoted("g", kA, kB, 310));
  EXPECT_FALSE(model.promoted("g", kA, kB, 320)) << "already an admin";
  EXPECT_TRUE(model.removed("g", kB, kC, 330));
  EXPECT_TRUE(model.added("g", kB, kE, 340));
  EXPECT_EQ(model.admins("g"), (std::set<int>{kA, kB}));
  EXPECT_TRUE(model.removed("g", kB, kA, 400)) << "an admin may remove the creator";
  EXPECT_FALSE(model.added("g", kA, kC, 410));
  EXPECT_FALSE(model.promoted("g", kA, kE, 420));
  EXPECT_FALSE(model.left("g", kA, 430));
  EXPECT_EQ(model.members("g"), (std::set<int>{kB, kE}));
  EXPECT_EQ(model.admins("g"), (std::set<int>{kB}));

  // An admin who leaves is an admin no more, also once added back.
  EXPECT_TRUE(model.promoted("g", kB, kE, 500));
  EXPECT_TRUE(model.left("g", kE, 510));
  EXPECT_TRUE(model.added("g", kB, kE, 520));
  EXPECT_EQ(model.admins("g"), (std::set<int>{kB}));
  EXPECT_FALSE(model.added("h", kA, kB, 600)) << "a group the run never made";
}

// b, an admin, removes c and adds it back while c, not knowing yet, leaves from its old copy.
TEST(RunModel, ADepartureFromALaggingCopyLeavesTheMemberUnsureUntilAnAdminDecides) {
  RunModel model;
  model.created("g", kA, {kB, kC}, 0);
  ASSERT_TRUE(model.removed("g", kA, kC, 10));
  ASSERT_TRUE(model.added("g", kA, kC, 20));
  ASSERT_TRUE(model.left("g", kC, 30, /*current=*/false));
  EXPECT_EQ(model.unsure("g"), (std::set<int>{kC}));
  EXPECT_FALSE(model.mustNotRead("g", kC, 40));
  EXPECT_TRUE(model.excuseGroup("g", kB, kC, 40, route(kB, kC), arrivedAt(std::nullopt)).has_value());
  EXPECT_FALSE(model.excuseGroup("g", kB, kC, 25, route(kB, kC), arrivedAt(26)).has_value());
  // An admin's removal settles it, whatever the copies said.
  ASSERT_TRUE(model.removed("g", kA, kC, 50));
  EXPECT_TRUE(model.unsure("g").empty());
  EXPECT_TRUE(model.mustNotRead("g", kC, 60));
  ASSERT_TRUE(model.added("g", kA, kC, 70));
  ASSERT_TRUE(model.left("g", kC, 80, /*current=*/false));
  ASSERT_TRUE(model.added("g", kA, kC, 90)) << "an unsure member may be added again";
  EXPECT_TRUE(model.unsure("g").empty());
  EXPECT_EQ(model.members("g"), (std::set<int>{kA, kB, kC}));
}

// Two admins in the dark: a removes c while b, whose copy has not seen it, adds c (service seed
// 16899684920749596219). Devices order b's addition by what b had seen, before a's removal.
TEST(RunModel, AnAdminsChangeFromALaggingCopyLeavesItsTargetUnsure) {
  RunModel model;
  model.created("g", kA, {kB}, 0);
  ASSERT_TRUE(model.promoted("g", kA, kB, 5));
  ASSERT_TRUE(model.added("g", kA, kC, 10));
  ASSERT_TRUE(model.removed("g", kA, kC, 20));
  EXPECT_TRUE(model.added("g", kB, kC, 30, /*current=*/false));
  EXPECT_EQ(model.unsure("g"), (std::set<int>{kC}));
  // Also a change the run's order makes void: the devices may still take it. A promotion leaves
  // only the admin role unsure: the member's messages are owed as before.
  EXPECT_FALSE(model.promoted("g", kB, kA, 40, /*current=*/false));
  EXPECT_EQ(model.unsure("g"), (std::set<int>{kC}));
  EXPECT_EQ(model.adminUnsure("g"), (std::set<int>{kA}));
  EXPECT_FALSE(model.excuseGroup("g", kB, kA, 45, route(kB, kA), arrivedAt(std::nullopt)).has_value());
  EXPECT_TRUE(model.asModelled("g", Holding{{kA, kB}, {kB}})) << "with or without a, the admins may be";
  EXPECT_FALSE(model.asModelled("g", Holding{{kB}, {kB}})) << "a is a member for sure";
  // A current copy's change settles it.
  ASSERT_TRUE(model.removed("g", kA, kC, 50));
  EXPECT_TRUE(model.unsure("g").empty());
  EXPECT_EQ(model.members("g"), (std::set<int>{kA, kB}));
  EXPECT_EQ(model.everUnsure(), 2);
}

// A lagging removal of an admin crossing that admin's own changes: c removes a while b, whose
// copy has not seen it, removes c (service seed 3963142470929206070). Both removals open the
// same epoch; if b's goes first, c's removal of a falls and a stays in everywhere.
TEST(RunModel, ALaggingRemovalOfAnAdminLeavesTheChangesItHadNotSeenUnsure) {
  RunModel model;
  model.created("g", kC, {kB}, 0);
  ASSERT_TRUE(model.promoted("g", kC, kB, 5));
  ASSERT_TRUE(model.added("g", kC, kA, 10));
  ASSERT_TRUE(model.removed("g", kC, kA, 20));
  // b's copy shows a in (it missed the removal) and b as admin (it saw that promotion).
  ASSERT_TRUE(model.removed("g", kB, kC, 30, /*current=*/false, /*unseen=*/{kA}));
  EXPECT_EQ(model.unsure("g"), (std::set<int>{kA, kC}));
  EXPECT_TRUE(model.removalMayHaveFallen("g", kA, {kC}));
  EXPECT_FALSE(model.removalMayHaveFallen("g", kA, {kB})) << "b signed no removal of a";
  EXPECT_EQ(model.members("g"), (std::set<int>{kB}));
  // A current copy's change settles it.
  ASSERT_TRUE(model.removed("g", kB, kA, 40));
  EXPECT_EQ(model.unsure("g"), (std::set<int>{kC}));
  // Changes by others than the one removed stay sure, seen or not.
  RunModel other;
  other.created("g", kA, {kB, kC}, 0);
  ASSERT_TRUE(other.promoted("g", kA, kB, 5));
  ASSERT_TRUE(other.promoted("g", kA, kC, 6));
  ASSERT_TRUE(other.added("g", kA, kE, 10));
  ASSERT_TRUE(other.removed("g", kB, kC, 30, /*current=*/false, /*unseen=*/{kE}));
  EXPECT_EQ(other.unsure("g"), (std::set<int>{kC}));
  EXPECT_FALSE(other.removalMayHaveFallen("g", kE, {kA, kB, kC})) << "e was added, never removed";
}

// A lagging removal of one already out for sure changes nothing, in whatever order the devices
// take it: the member stays out, and its removal cannot fall with the second remover.
TEST(RunModel, ALaggingSecondRemovalLeavesOneSurelyOutSure) {
  RunModel model;
  model.created("g", kA, {kB, kC}, 0);
  ASSERT_TRUE(model.promoted("g", kA, kB, 5));
  ASSERT_TRUE(model.removed("g", kA, kC, 10));
  EXPECT_FALSE(model.removed("g", kB, kC, 20, /*current=*/false));
  EXPECT_TRUE(model.unsure("g").empty());
  EXPECT_FALSE(model.lagging("g", 30));
  EXPECT_TRUE(model.mustNotRead("g", kC, 30));
  // One the run cannot order (b is no admin by then) may still stand somewhere.
  ASSERT_TRUE(model.removed("g", kA, kB, 40));
  EXPECT_FALSE(model.removed("g", kB, kA, 50, /*current=*/false));
  EXPECT_EQ(model.unsure("g"), (std::set<int>{kA}));
}

TEST(RunModel, AnInvitationFromSomeoneBlockedThenOrSinceMayBeDeclined) {
  RunModel model;
  model.blockChanged(kB, kA, true, 5, {});
  model.created("g", kA, {kB, kC}, 10);
  EXPECT_TRUE(model.declined("g", kB, 20));
  EXPECT_FALSE(model.declined("g", kC, 20));
  model.blockChanged(kB, kA, false, 30, {});
  EXPECT_TRUE(model.declined("g", kB, 35)) << "unblocking does not bring the refused invitation back";
  ASSERT_TRUE(model.removed("g", kA, kB, 40));
  ASSERT_TRUE(model.added("g", kA, kB, 50));
  EXPECT_FALSE(model.declined("g", kB, 60));
  // Blocked while the invitation may still travel: it may be refused too.
  model.blockChanged(kB, kA, true, 70, {});
  EXPECT_FALSE(model.declined("g", kB, 65));
  EXPECT_TRUE(model.declined("g", kB, 75));
  EXPECT_TRUE(model.excuseGroup("g", kC, kB, 65, route(kC, kB), arrivedAt(std::nullopt)).has_value())
      << "written before the invitation was refused: it waited for it";
  model.created("h", kC, {kB}, 90);
  EXPECT_FALSE(model.declined("h", kB, 100)) << "a block of another inviter";
}

// c writes to b in a group b leaves at 100 and is added back to at 200; c is removed at 300.
TEST(RunModel, MembershipExcusesOnlyWhatWasSentWhileOutOrInFlightWhenItChanged) {
  RunModel model;
  model.created("g", kA, {kB, kC}, 0);
  ASSERT_TRUE(model.left("g", kB, 100));
  ASSERT_TRUE(model.added("g", kA, kB, 200));
  ASSERT_TRUE(model.removed("g", kA, kC, 300));
  struct Case {
    Moment sent;
    std::optional<Moment> arrival;
    bool excused;
  };
  const Case cases[] = {
      {50, 60, false},            // arrived before the departure: must be kept
      {50, std::nullopt, true},   // in flight when b left
      {50, 120, true},            // arrived after the departure: refused then
      {150, std::nullopt, true},  // sent while b was out
      {250, 260, false},          // sent after b was back: the old departure excuses nothing
      {250, std::nullopt, true},  // in flight when c, the sender, was removed
      {310, std::nullopt, true},  // c writes after its removal
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.excuseGroup("g", kC, kB, c.sent, route(kC, kB), arrivedAt(c.arrival)).has_value(), c.excused)
        << "sent at " << c.sent;
  }
  EXPECT_TRUE(model.mustNotRead("g", kB, 150));
  EXPECT_FALSE(model.mustNotRead("g", kB, 50));
  EXPECT_FALSE(model.mustNotRead("g", kB, 250));
  EXPECT_TRUE(model.mustNotRead("g", kE, 250)) << "never a member";
  EXPECT_FALSE(model.mustNotRead("h", kB, 250)) << "a group the run never made";
}

// b blocks c at 100 and unblocks it at 200; a's spare device is revoked at 500.
TEST(RunModel, ABlockOrARevocationExcusesOnlyWhatWasInFlightThen) {
  RunModel model;
  model.blockChanged(kB, kC, true, 100, {});
  model.blockChanged(kB, kC, false, 200, {});
  model.revoked(500);
  struct Case {
    int sender;
    bool fromSpare;
    int receiver;
    Moment sent;
    std::optional<Moment> arrival;
    bool excused;
  };
  const Case cases[] = {
      {kC, false, kB, 50, 60, false},            // lost before the block: a fault
      {kC, false, kB, 50, std::nullopt, true},   // in flight at the block
      {kC, false, kB, 150, std::nullopt, true},  // sent while blocked
      {kC, false, kB, 250, std::nullopt, false}, // sent after the unblock
      {kB, false, kC, 150, std::nullopt, false}, // the other way is not blocked
      {kA, true, kB, 400, std::nullopt, true},   // in flight from the spare device at its revocation
      {kA, true, kB, 400, 450, false},           // arrived before it
      {kA, false, kB, 400, std::nullopt, false}, // from a's first device
      {kA, true, kB, 600, std::nullopt, false},  // the spare device, linked again, writes after
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.excuseOneToOne(c.sender, c.fromSpare, c.receiver, c.sent, route(c.sender, c.receiver), arrivedAt(c.arrival)).has_value(), c.excused)
        << c.sender << "→" << c.receiver << " sent at " << c.sent;
  }
  // The same in a group the three share.
  model.created("g", kA, {kB, kC}, 0);
  for (const Case& c : cases) {
    if (c.fromSpare) continue;
    EXPECT_EQ(model.excuseGroup("g", c.sender, c.receiver, c.sent, route(c.sender, c.receiver), arrivedAt(c.arrival)).has_value(), c.excused)
        << "group: " << c.sender << "→" << c.receiver << " sent at " << c.sent;
  }
}

// c writes to the group at 10 s and the copy for b never arrives; b leaves later. The departure
// excuses the loss only while the copy could still be travelling: until the relay, b and (until
// the copy left it) c had been up together for a minute.
TEST(RunModel, AnExcuseForACopyInFlightEndsAtItsDeadline) {
  struct Down {
    int device;
    Moment from, to;
  };
  struct Case {
    const char* history;
    std::vector<Down> downs;
    std::optional<Moment> leftAt;
    Moment leaveAt;
    bool excused;
  };
  const Case cases[] = {
      {"all up, leaves just before the minute", {}, std::nullopt, 69'000, true},
      {"all up, leaves after the minute", {}, std::nullopt, 70'000, false},
      {"all up, leaves a minute later", {}, std::nullopt, 71'000, false},
      {"relay down 20-50 s", {{kRelay, 20'000, 50'000}}, std::nullopt, 99'000, true},
      {"relay down 20-50 s, late", {{kRelay, 20'000, 50'000}}, std::nullopt, 101'000, false},
      {"b down 30-200 s", {{kB, 30'000, 200'000}}, std::nullopt, 150'000, true},
      {"c down 15-100 s before it left", {{kC, 15'000, 100'000}}, std::nullopt, 150'000, true},
      {"c down 15-100 s after it left at 12 s", {{kC, 15'000, 100'000}}, 12'000, 150'000, false},
  };
  for (const Case& c : cases) {
    RunModel model;
    for (const int device : {kRelay, kA, kB, kC}) model.presence(device, true, 0);
    for (const Down& down : c.downs) {
      model.presence(down.device, false, down.from);
      model.presence(down.device, true, down.to);
    }
    model.created("g", kA, {kB, kC}, 0);
    ASSERT_TRUE(model.left("g", kB, c.leaveAt));
    EXPECT_EQ(model.excuseGroup("g", kC, kB, 10'000, route(kC, kB, c.leftAt), arrivedAt(std::nullopt)).has_value(), c.excused)
        << c.history;
  }
  // A block or a revocation after the deadline excuses nothing either.
  RunModel model;
  model.blockChanged(kB, kC, true, 80'000, {});
  model.revoked(80'000);
  EXPECT_TRUE(model.excuseOneToOne(kC, false, kB, 30'000, route(kC, kB), arrivedAt(std::nullopt)).has_value());
  EXPECT_FALSE(model.excuseOneToOne(kC, false, kB, 10'000, route(kC, kB), arrivedAt(std::nullopt)).has_value());
  EXPECT_TRUE(model.excuseOneToOne(kA, true, kB, 30'000, route(kA, kB), arrivedAt(std::nullopt)).has_value());
  model.presence(kA, false, 11'000);
  model.presence(kA, true, 40'000);
  EXPECT_TRUE(model.excuseOneToOne(kA, true, kB, 10'000, route(kA, kB), arrivedAt(std::nullopt)).has_value())
      << "its sender was down before it left";
  EXPECT_FALSE(model.excuseOneToOne(kA, true, kB, 10'000, route(kA, kB, 10'500), arrivedAt(std::nullopt)).has_value())
      << "it had left its sender";
}

// A block after the invitation refuses it only when the invitation could still be travelling and
// the member's copy did not hold the group yet.
TEST(RunModel, ABlockDeclinesAnInvitationOnlyBeforeItArrived) {
  struct Case {
    Moment block;
    std::set<std::string> held;
    bool declined;
  };
  const Case cases[] = {
      {20, {}, true},                 // the invitation may still travel
      {20, {"g"}, false},             // b held the group: it had taken the invitation
      {20, {"h"}, true},              // another group held says nothing of this one
      {70'020, {}, false},            // the invitation was late: a fault, not a refusal
  };
  for (const Case& c : cases) {
    RunModel model;
    model.created("g", kA, {kB, kC}, 10);
    model.blockChanged(kB, kA, true, c.block, c.held);
    EXPECT_EQ(model.declined("g", kB, c.block + 1), c.declined) << "block at " << c.block;
    // c's message waited for the invitation: refused with it, or owed.
    EXPECT_EQ(model.excuseGroup("g", kC, kB, 15, route(kC, kB), arrivedAt(std::nullopt)).has_value(), c.declined)
        << "block at " << c.block;
  }
}

// A message its sender lost before it left is owed to nobody only when the run took it: a kill
// before it could be at rest, or a revocation of the spare device before it could have left.
TEST(RunModel, AMessageItsSenderLostIsExcusedOnlyByAKillOrARevocationBeforeItCouldBeSafe) {
  RunModel model;
  model.presence(kA, true, 0);
  model.presence(kA, false, 100);
  model.presence(kA, true, 200);
  model.presence(kA, false, 20'000);
  model.presence(kA, true, 21'000);
  model.revoked(500);
  model.revoked(100'000);
  struct Case {
    bool fromSpare;
    Moment sent;
    bool excused;
  };
  const Case cases[] = {
      {false, 50, true},       // killed at 100
      {false, 100, true},      // killed in the same millisecond, right after it was written
      {false, 150, false},     // written after the kill, not killed again before it was at rest
      {false, 16'000, true},   // killed 4 s later, still saving
      {false, 10'000, false},  // killed 10 s later: at rest, it had to come back with the sender
      {true, 300, true},       // the spare device, revoked at 500, before it could have left
      {true, 600, false},      // after that revocation, and a minute up before the next
      {true, 30'000, false},   // up a minute with the relay by 90 000: it had to have left
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.excuseLostBySender(kA, c.fromSpare, c.sent, 200'000).has_value(), c.excused) << "written at " << c.sent;
  }
}

// b's copy may lag only while a change since b joined can still be on its way to it.
TEST(RunModel, ACopyMayLagOnlyWhileAChangeCanStillReachIt) {
  RunModel model;
  for (const int device : {kRelay, kA, kB, kC}) model.presence(device, true, 0);
  model.created("g", kA, {kB}, 0);
  EXPECT_TRUE(model.mayLag("g", kB, 30'000)) << "its invitation may still travel";
  EXPECT_FALSE(model.mayLag("g", kB, 61'000));
  EXPECT_FALSE(model.mayLag("g", kA, 10)) << "its own change";
  ASSERT_TRUE(model.added("g", kA, kC, 100'000));
  EXPECT_TRUE(model.mayLag("g", kB, 150'000));
  model.presence(kB, false, 120'000);
  model.presence(kB, true, 500'000);
  EXPECT_TRUE(model.mayLag("g", kB, 520'000)) << "b was down most of the minute";
  EXPECT_FALSE(model.mayLag("g", kB, 541'000));
  EXPECT_FALSE(model.mayLag("g", kE, 541'000)) << "never a member: nothing was sent to it";
}

TEST(RunModel, TellsWhetherADeviceEndedBetweenTwoMoments) {
  RunModel model;
  EXPECT_FALSE(model.wentDown(kA, 0, 1000)) << "never told of: up all along";
  model.presence(kA, true, 0);
  model.presence(kA, false, 100);
  model.presence(kA, true, 200);
  EXPECT_TRUE(model.wentDown(kA, 50, 100));
  EXPECT_FALSE(model.wentDown(kA, 100, 300));
  EXPECT_FALSE(model.up(kA, 150));
  EXPECT_TRUE(model.up(kA, 250));
  EXPECT_TRUE(model.up(kB, 250));
}

// c leaves from a lagging copy, so whether it ends in or out is unsure; either end passes, a
// split between the holders' lists and c's own copy does not.
TEST(RunModel, AnUnsureMemberMayEndEitherWayButTheSameWayEverywhere) {
  RunModel model;
  model.created("g", kA, {kB, kC}, 0);
  ASSERT_TRUE(model.removed("g", kA, kC, 10));
  ASSERT_TRUE(model.added("g", kA, kC, 20));
  ASSERT_TRUE(model.left("g", kC, 30, /*current=*/false));
  ASSERT_EQ(model.unsure("g"), (std::set<int>{kC}));
  const Holding in{{kA, kB, kC}, {kA}};
  const Holding out{{kA, kB}, {kA}};
  struct Case {
    const char* end;
    std::map<int, std::optional<Holding>> held;
    std::vector<int> faulty;
  };
  const Case cases[] = {
      {"c out everywhere", {{kA, out}, {kB, out}, {kC, std::nullopt}}, {}},
      {"c in everywhere", {{kA, in}, {kB, in}, {kC, in}}, {}},
      {"listed by the holders, holding no copy", {{kA, in}, {kB, in}, {kC, std::nullopt}}, {kC}},
      {"the holders disagree", {{kA, in}, {kB, out}, {kC, in}}, {kB}},
      {"b, a sure member, holds no copy", {{kA, in}, {kB, std::nullopt}, {kC, in}}, {kB}},
      {"b lists a member the run removed", {{kA, out}, {kB, Holding{{kA, kB, kE}, {kA}}}, {kC, std::nullopt}}, {kB, kB}},
      {"c holds a copy no holder lists it in", {{kA, out}, {kB, out}, {kC, in}}, {kC, kC}},
  };
  for (const Case& c : cases) {
    std::vector<int> faulty;
    for (const GroupFault& fault : model.groupFaults("g", c.held, 100)) faulty.push_back(fault.account);
    EXPECT_EQ(faulty, c.faulty) << c.end;
  }
}

// a removes c while b, an admin whose copy has not seen it, adds c back (c is unsure); a's next
// change, made from a current copy, settles the group. Only messages to or from c, sent between
// b's change and a's, are excused by it.
TEST(RunModel, ALaggingChangeExcusesOnlyItsMembersMessagesUntilTheNextCurrentChange) {
  RunModel model;
  model.created("g", kA, {kB}, 0);
  ASSERT_TRUE(model.promoted("g", kA, kB, 5));
  ASSERT_TRUE(model.added("g", kA, kC, 10));
  ASSERT_TRUE(model.removed("g", kA, kC, 20));
  ASSERT_TRUE(model.added("g", kB, kC, 30, /*current=*/false));
  EXPECT_TRUE(model.lagging("g", 50));
  ASSERT_TRUE(model.added("g", kA, kE, 100));
  EXPECT_FALSE(model.lagging("g", 150));
  EXPECT_TRUE(model.unsure("g", kC, 150)) << "no current change named c: how it ends is still unsure";
  struct Case {
    int sender, receiver;
    Moment sent;
    bool excused;
  };
  const Case cases[] = {
      {kB, kC, 50, true},    // to c, inside the window
      {kC, kA, 50, true},    // from c, inside it
      {kB, kA, 50, false},   // between members b's change did not name: lost is lost
      {kB, kC, 150, false},  // to c, after a's current change
      {kC, kB, 150, false},  // from c, after it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.excuseGroup("g", c.sender, c.receiver, c.sent, route(c.sender, c.receiver), arrivedAt(std::nullopt))
                  .has_value(),
              c.excused)
        << c.sender << "→" << c.receiver << " sent at " << c.sent;
  }
}

// b adds c back from a lagging copy and no current change follows: the window closes once no
// change made up to b's can still be travelling (a minute after it with everyone up, later while
// c, one it was sent to, is down); copies that differ after that, and messages lost, are faults.
TEST(RunModel, ALaggingChangesWindowClosesOnceNoChangeCanStillTravel) {
  for (const bool cDown : {false, true}) {
    RunModel model;
    for (const int device : {kRelay, kA, kB, kC}) model.presence(device, true, 0);
    if (cDown) {
      model.presence(kC, false, 40'000);
      model.presence(kC, true, 100'000);
    }
    model.created("g", kA, {kB}, 0);
    ASSERT_TRUE(model.promoted("g", kA, kB, 5));
    ASSERT_TRUE(model.added("g", kA, kC, 10));
    ASSERT_TRUE(model.removed("g", kA, kC, 20));
    ASSERT_TRUE(model.added("g", kB, kC, 30, /*current=*/false));
    const Moment closes = cDown ? 120'030 : 60'030;
    EXPECT_TRUE(model.lagging("g", 50)) << cDown;
    EXPECT_TRUE(model.lagging("g", closes - 1)) << cDown;
    EXPECT_FALSE(model.lagging("g", closes)) << cDown;
    EXPECT_TRUE(model.excuseGroup("g", kB, kC, closes - 1, route(kB, kC), arrivedAt(std::nullopt)).has_value()) << cDown;
    EXPECT_FALSE(model.excuseGroup("g", kB, kC, closes, route(kB, kC), arrivedAt(std::nullopt)).has_value()) << cDown;
  }
  RunModel model;
  EXPECT_FALSE(model.knows("g"));
  EXPECT_FALSE(model.excuseGroup("g", kA, kB, 10, route(kA, kB), arrivedAt(std::nullopt)).has_value())
      << "a group the run never made excuses nothing";
}

// Whether a copy is current comes from what its device told the run it took, or from the changes'
// deadlines, never from the copy.
TEST(RunModel, ACopyIsCaughtUpOnceItsDeviceTookEveryChangeSentToIt) {
  RunModel model;
  for (const int device : {kRelay, kA, kB, kC}) model.presence(device, true, 0);
  model.created("g", kA, {kB}, 0);
  EXPECT_FALSE(model.caughtUp("g", kB, 1000)) << "its invitation is on its way";
  EXPECT_TRUE(model.caughtUp("g", kA, 1000)) << "its own change";
  model.tookChange(kB, kA, /*invitation=*/true, 500);
  EXPECT_FALSE(model.caughtUp("g", kB, 400));
  EXPECT_TRUE(model.caughtUp("g", kB, 1000));

  ASSERT_TRUE(model.added("g", kA, kC, 2000));
  model.tookChange(kB, kA, /*invitation=*/true, 2100);
  EXPECT_FALSE(model.caughtUp("g", kB, 2200)) << "an invitation does not stand for a member's change";
  model.tookChange(kB, kA, /*invitation=*/false, 2300);
  EXPECT_TRUE(model.caughtUp("g", kB, 2400));
  EXPECT_FALSE(model.caughtUp("g", kC, 2400)) << "c's invitation is not taken yet";

  // Two changes, one taken: whichever copy came first, one is still on its way.
  ASSERT_TRUE(model.promoted("g", kA, kB, 3000));
  ASSERT_TRUE(model.removed("g", kA, kC, 3100));
  model.tookChange(kB, kA, false, 3200);
  EXPECT_FALSE(model.caughtUp("g", kB, 3300));
  model.tookChange(kB, kA, false, 3400);
  EXPECT_TRUE(model.caughtUp("g", kB, 3500));

  // Never told, a change is there once it is late.
  ASSERT_TRUE(model.added("g", kB, kC, 5000));
  EXPECT_FALSE(model.caughtUp("g", kA, 64'999));
  EXPECT_TRUE(model.caughtUp("g", kA, 65'000));
}

TEST(SanitizerSign, FindsTheFirstReportInALog) {
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"[Relay] Encerrando\n", std::nullopt},
      {"x\n==12==ERROR: AddressSanitizer: heap-use-after-free", 8},
      {"AddressSanitizer:DEADLYSIGNAL\n", 0},
      {"ok\n==3==ERROR: LeakSanitizer: detected memory leaks", 8},
      {"a.cpp:3:5: runtime error: signed integer overflow", 11},
      {"[Grupo P2P] erro ao salvar\n", std::nullopt},
  };
  for (const auto& [log, at] : cases) EXPECT_EQ(sanitizerSign(log), at) << log;
}

}  // namespace
}  // namespace brindamel::testing
