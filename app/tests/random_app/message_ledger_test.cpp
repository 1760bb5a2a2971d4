// The random run's expectations of the peers' messages, over orders of events a run meets.
#include "message_ledger.h"

#include <gtest/gtest.h>

#include <functional>

namespace brindamel::testing {
namespace {

// Plays hand-timed sequences of events into a MessageLedger and compares the failure texts it
// gives back with what each case expects. Played carries one ledger through a case and gathers
// what its looks, refusals, answers and final check report into one list; events that report
// nothing go straight to the ledger. Times are plain millisecond arguments, not a clock, so a case
// sets exactly how far apart two events lie. An event has to be told before the look or check that
// judges it. A second test counts the excuses by reason.
const QString kPeer = QStringLiteral("peer-a");
const QString kOther = QStringLiteral("peer-b");
const QString kM = QStringLiteral("m1");
// The ledger's key for what one peer writes in a group: the conversation, a bar, then the peer.
// Messages, looks and refusals use this key, while acts are filed under the conversation alone,
// here group_g1.
const QString kInGroup = QStringLiteral("group_g1|peer-a");

using Copies = QHash<QString, MessageLedger::Copy>;

using Act = MessageLedger::Act;

// The defaults describe a live, unedited copy; expiresInSeconds 0 means it carries no disappearing
// timer.
MessageLedger::Copy copyOf(QString text, bool deleted = false, bool edited = false, qint64 expiresInSeconds = 0) {
  return MessageLedger::Copy{std::move(text), deleted, edited, expiresInSeconds};
}
MessageLedger::Copy plainCopy() { return copyOf(QStringLiteral("oi")); }

// Plays `steps` and returns every failure the looks and the final check report; the account
// shows `shownAtEnd` and the sender `sendersAtEnd` at the end.
struct Played {
  MessageLedger ledger;
  std::vector<std::string> failures;
  // Failures add up over the whole case, so one reported by an early look still fails a case that
  // must pass, even when the final check finds nothing.
  void look(const Copies& shown, qint64 atMs, const QString& peer = kPeer) {
    for (std::string& f : ledger.look(peer, shown, atMs)) failures.push_back(std::move(f));
  }
  void end(const Copies& shown, const Copies& senders, const QString& peer = kPeer) {
    for (std::string& f : ledger.check(peer, shown, senders)) failures.push_back(std::move(f));
  }
  // The account shows `peer` refused (or taken again) at `atMs`.
  void refusing(bool on, qint64 atMs, const QString& peer = kPeer) {
    if (std::optional<std::string> f = ledger.refusing(peer, on, atMs)) failures.push_back(std::move(*f));
  }
  // The user confirms a block of `peer` at `atMs`, and the account shows it a little later.
  void block(qint64 atMs, const QString& peer = kPeer) {
    // conversationOf gives the name acts are filed under, so this helper also serves a group key.
    // With atMs 2000 the act is at 2000 and the refusal shows at 2300.
    ledger.acted(MessageLedger::conversationOf(peer), Act::block, atMs);
    refusing(true, atMs + 300, peer);
  }
  // Tells whether the peer is on the block list at a moment, and may be repeated with the same
  // value; refusing tells a change in whether the account takes its messages.
  void blocking(bool on, qint64 atMs, const QString& peer = kPeer) {
    if (std::optional<std::string> f = ledger.blocking(peer, on, atMs)) failures.push_back(std::move(*f));
  }
  // atMs is the time the removal was given to acted, which picks out the act being answered; it is
  // not the time of the answer.
  void answered(const QString& conversation, qint64 atMs, bool ok) {
    for (std::string& f : ledger.answered(conversation, atMs, ok)) failures.push_back(std::move(f));
  }
};

struct Case {
  const char* name;
  std::function<void(Played&)> play;
  const char* failure;  // a text the failures must hold; nullptr when the run must pass
};

// Many rows come in pairs that differ in one time, one conversation or one event, so that both
// sides of an excuse's bound are held. When a bound changes, check the neighbouring rows too.
TEST(MessageLedger, ExcusesHoldOnlyForTheMomentsTheyCover) {
  const Copies none;
  const Copies shown{{kM, plainCopy()}};
  const Copies sender{{kM, plainCopy()}};
  // The plays capture the copies above by reference, so they must run before this function
  // returns.
  const std::vector<Case> cases = {
      {"arrived and stays", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(shown, 2000);
         r.end(shown, sender);
       }, nullptr},
      {"never arrived, nothing refused", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(none, 2000);
         r.end(none, sender);
       }, "never arrived"},
      {"in flight when the user blocked the peer", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.deposited(kM, 300);
         // The block comes 1.7 s after the relay took the message, which may still have been on
         // its way.
         r.block(2000);
         r.end(none, sender);
       }, nullptr},
      {"lost long before the block", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.deposited(kM, 300);
         // Here 89.7 s passed between the deposit and the block with the account up: the message
         // was overdue by then, so the block cannot be what stopped it.
         r.block(90000);
         r.end(none, sender);
       }, "never arrived"},
      {"held by the relay while the account was away, then blocked", [&](Played& r) {
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.deposited(kM, 300);
         // The account first comes up at 100000, so the message could not be fetched before. The
         // block follows 10 s later, although the deposit is almost 110 s old.
         r.ledger.accountUp(true, 100000);
         r.block(110000);
         r.end(none, sender);
       }, nullptr},
      {"acknowledged to the sender before the block", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         // A receipt proves that the account took the message before the block, so its absence is
         // a loss.
         r.ledger.receipted(kM, 900);
         r.block(2000);
         r.end(none, sender);
       }, "never arrived"},
      {"shown before the block, gone after it", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(shown, 500);
         // A block excuses messages that did not come in, not one that a look had already seen.
         r.block(2000);
         r.end(none, sender);
       }, "was shown and is gone"},
      {"sent while blocked", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.block(50);
         // Sent at 100, between the confirmed block at 50 and the refusal first seen at 350: it
         // still counts as refused.
         r.ledger.sent(kPeer, kM, 100);
         r.refusing(false, 5000);
         r.end(none, sender);
       }, nullptr},
      {"sent after the unblock", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.block(50);
         r.refusing(false, 5000);
         r.ledger.sent(kPeer, kM, 6000);
         r.end(none, sender);
       }, "never arrived"},
      {"another peer's block excuses nothing", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.block(200, kOther);
         r.end(none, sender);
       }, "never arrived"},
      {"refused with no act of the user's", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         // No act was told, so the refusal itself is the failure; no message is needed for it.
         r.refusing(true, 5000);
       }, "with no block, delete or leave the user confirmed"},
      {"an act long before the refusal explains nothing", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.acted(kPeer, Act::block, 100);
         // One second past the bound, written with the constant so that the case follows it when
         // it changes.
         r.refusing(true, 100 + MessageLedger::kActMs + 1000);
       }, "with no block, delete or leave the user confirmed"},
      {"removed from the group while the account was away", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.acted(QStringLiteral("group_g1"), Act::removal, 100);
         r.ledger.accountUp(false, 200);
         r.ledger.accountUp(true, 200000);
         // The refusal shows 200.9 s after the removal but only 1 s after the account came back:
         // it could not learn of the removal while away.
         r.refusing(true, 201000, kInGroup);
       }, nullptr},
      {"an act on another conversation explains nothing", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.acted(kOther, Act::block, 100);
         r.refusing(true, 400);
       }, "with no block, delete or leave the user confirmed"},
      {"one act explains one refusal", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.block(100);
         r.refusing(false, 2000);
         // Only 2.9 s after the block, but that act was already spent on the refusal seen at 400.
         r.refusing(true, 3000);
       }, "with no block, delete or leave the user confirmed"},
      {"out of the group after a leave or the run's removal", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kInGroup, kM, 100);
         r.ledger.deposited(kM, 300);
         r.block(1000, kInGroup);
         r.end(none, sender, kInGroup);
       }, nullptr},
      {"out of the group with no leave or removal", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         // Blocking peer-a in its direct conversation says nothing about the group it also writes
         // in, even 100 ms before.
         r.ledger.acted(kPeer, Act::block, 900);
         r.refusing(true, 1000, kInGroup);
       }, "with no block, delete or leave the user confirmed"},
      {"never taken by a relay while its sender ran, then blocked", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.senderUp(kPeer, true, 0);
         r.ledger.sent(kPeer, kM, 100);
         // No relay took the message although its sender ran for 89.9 s after writing it, so it no
         // longer passes for being on its way.
         r.block(90000);
         r.end(none, sender);
       }, "never arrived"},
      {"never taken by a relay, its sender stopped, then blocked", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.senderUp(kPeer, true, 0);
         r.ledger.sent(kPeer, kM, 100);
         // The sender stopped 100 ms after writing, so the message may still wait with it, and the
         // late block can excuse it.
         r.ledger.senderUp(kPeer, false, 200);
         r.block(90000);
         r.end(none, sender);
       }, nullptr},
      {"removed in another conversation", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(shown, 500);
         r.ledger.acted(kOther, Act::deletion, 1000);
         r.look(none, 1500);
       }, "with no removal confirmed in its conversation"},
      {"a removal confirmed before the message showed", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         // Close enough in time to the disappearance at 1000, but the message was first seen at
         // 500, after this delete: a removal covers only what was shown before it.
         r.ledger.acted(kPeer, Act::deletion, 400);
         r.look(shown, 500);
         r.look(none, 1000);
       }, "with no removal confirmed in its conversation"},
      {"removed by the user's delete", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(shown, 500);
         r.ledger.acted(kPeer, Act::deletion, 10000);
         r.look(none, 11000);
         r.end(none, sender);
       }, nullptr},
      {"gone long after the user's last delete", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(shown, 500);
         r.ledger.acted(kPeer, Act::deletion, 600);
         r.look(none, 600 + MessageLedger::kRemovalMs + 1000);
         r.end(none, sender);
       }, "was shown and is gone, with no removal confirmed in its conversation"},
      {"a disappearing message ends", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(Copies{{kM, copyOf(QStringLiteral("oi"), false, false, 30)}}, 500);
         // First seen at 500 with a 30 s timer and gone at 40000, 39.5 s later: the timer had run
         // out.
         r.look(none, 40000);
         r.end(none, sender);
       }, nullptr},
      {"a disappearing message gone before its timer ran", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(Copies{{kM, copyOf(QStringLiteral("oi"), false, false, 30)}}, 500);
         // Gone 9.5 s after it was first seen, with about 20 s of its timer left.
         r.look(none, 10000);
         r.end(none, sender);
       }, "s before its disappearing timer ran out"},
      {"deleting a message excuses only the messages it deleted", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.sent(kPeer, QStringLiteral("m2"), 100);
         r.look(Copies{{kM, plainCopy()}, {QStringLiteral("m2"), plainCopy()}}, 500);
         // The act lists the ids it deletes. Both messages vanish in the next look, and m2, which
         // is not listed, has no excuse.
         r.ledger.acted(kPeer, Act::messageDeletion, 1000, {kM});
         r.look(none, 1500);
       }, "message m2 from peer-a was shown and is gone"},
      {"deleting a message explains no refusal", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.acted(kPeer, Act::messageDeletion, 100, {kM});
         r.refusing(true, 400);
       }, "with no block, delete or leave the user confirmed"},
      {"removing a member explains no departure", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         // Act::other stands for a confirmed act that takes the account out of nothing, such as
         // removing another member.
         r.ledger.acted(QStringLiteral("group_g1"), Act::other, 100);
         r.refusing(true, 400, kInGroup);
       }, "with no block, delete or leave the user confirmed"},
      {"the run's removal, answered ok", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.acted(QStringLiteral("group_g1"), Act::removal, 100);
         r.refusing(true, 400, kInGroup);
         r.answered(QStringLiteral("group_g1"), 100, true);
       }, nullptr},
      {"the run's removal that failed explains nothing", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.acted(QStringLiteral("group_g1"), Act::removal, 100);
         r.refusing(true, 400, kInGroup);
         // The refusal at 400 raised nothing, as the removal seemed to explain it. The failed
         // answer takes that explanation back, so the failure comes from this call.
         r.answered(QStringLiteral("group_g1"), 100, false);
       }, "after a removal of the account that failed"},
      {"a failed removal beside a leave the user confirmed", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.acted(QStringLiteral("group_g1"), Act::removal, 100);
         // The leave explains the refusal by itself, so the failed answer to the removal changes
         // nothing.
         r.ledger.acted(QStringLiteral("group_g1"), Act::leave, 200);
         r.refusing(true, 400, kInGroup);
         r.answered(QStringLiteral("group_g1"), 100, false);
       }, nullptr},
      {"taken again soon after the unblock", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.block(100);
         r.blocking(true, 400);
         r.ledger.acted(kPeer, Act::unblock, 5000);
         // Still on the block list 500 ms after the unblock: the account is given up to kActMs to
         // show it.
         r.blocking(true, 5500);
         r.blocking(false, 6000);
         r.refusing(false, 6000);
       }, nullptr},
      {"still blocked long after the unblock", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.block(100);
         r.blocking(true, 400);
         r.ledger.acted(kPeer, Act::unblock, 5000);
         r.blocking(true, 5000 + MessageLedger::kActMs + 1000);
       }, "s after the user unblocked it"},
      {"deleted for everyone, still shown", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.changedBySender(kM, 1000);
         r.end(shown, Copies{{kM, copyOf(QString(), true)}});
       }, "deleted for everyone and is still shown"},
      {"deleted for everyone, gone or a placeholder", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.changedBySender(kM, 1000);
         // The account may drop a message deleted for everyone or keep it as a deleted
         // placeholder; both forms are checked on the same ledger.
         r.end(none, Copies{{kM, copyOf(QString(), true)}});
         r.end(Copies{{kM, copyOf(QString(), true)}}, Copies{{kM, copyOf(QString(), true)}});
       }, nullptr},
      {"shown deleted though its sender kept it", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.end(Copies{{kM, copyOf(QString(), true)}}, sender);
       }, "sender did not delete it"},
      {"an edit that never showed", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.changedBySender(kM, 1000);
         r.end(shown, Copies{{kM, copyOf(QStringLiteral("editado"), false, true)}});
       }, "not its edit \"editado\""},
      {"an edit refused by a later block", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.changedBySender(kM, 1000);
         // The edit was made at 1000 and the refusal shows at 1800, so the edit may have been
         // refused on its way. Taking the peer again at 3000 does not bring it back, and the old
         // text is accepted.
         r.block(1500);
         r.refusing(false, 3000);
         r.end(shown, Copies{{kM, copyOf(QStringLiteral("editado"), false, true)}});
       }, nullptr},
      {"an edit lost long before a block", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.senderUp(kPeer, true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.changedBySender(kM, 1000);
         // The sender kept running and the edit had kFetchMs and 5 s more to come in, so the block
         // came too late to excuse the old text.
         r.block(1000 + MessageLedger::kFetchMs + 5000);
         r.end(shown, Copies{{kM, copyOf(QStringLiteral("editado"), false, true)}});
       }, "not its edit"},
      {"an edit made after the block ended", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.block(500);
         // The refusal ends at 900, 100 ms before the edit, so nothing stood in the edit's way.
         r.refusing(false, 900);
         r.ledger.changedBySender(kM, 1000);
         r.end(shown, Copies{{kM, copyOf(QStringLiteral("editado"), false, true)}});
       }, "not its edit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ledger for each case, so that no act or refusal of one row explains something in
    // another.
    Played run;
    c.play(run);
    std::string all;
    for (const std::string& f : run.failures) all += f + "\n";
    if (!c.failure) {
      EXPECT_TRUE(run.failures.empty()) << all;
    } else {
      // Only the expected text is looked for among the joined failures; further failures in the
      // same case do not matter.
      EXPECT_NE(all.find(c.failure), std::string::npos) << all;
    }
  }
}

TEST(MessageLedger, CountsEachExcuseByItsReason) {
  MessageLedger ledger;
  ledger.accountUp(true, 0);
  const QStringList ids = {"refused", "removed", "expired", "deleted", "arrived"};
  for (const QString& id : ids) ledger.sent(kPeer, id, 100);
  Copies shownFirst;
  // Only "expired" carries a timer, of 1 s: seen at 500 and missing at 2000, it has run out.
  for (const QString& id : ids) shownFirst.insert(id, copyOf(QStringLiteral("oi"), false, false, id == "expired" ? 1 : 0));
  shownFirst.remove(QStringLiteral("refused"));
  shownFirst.remove(QStringLiteral("deleted"));
  EXPECT_TRUE(ledger.look(kPeer, shownFirst, 500).empty());
  // This one delete explains both the refusal at 1100 and the disappearance of "removed" seen at
  // 2000.
  ledger.acted(kPeer, Act::deletion, 1000);
  EXPECT_FALSE(ledger.refusing(kPeer, true, 1100));
  const Copies shownLast{{QStringLiteral("arrived"), plainCopy()}};
  EXPECT_TRUE(ledger.look(kPeer, shownLast, 2000).empty());
  Copies senders;
  for (const QString& id : ids) senders.insert(id, copyOf(QStringLiteral("oi"), id == "deleted"));
  EXPECT_TRUE(ledger.check(kPeer, shownLast, senders).empty());
  // A message is counted under one reason even when several fit: "expired" also vanished after the
  // delete, yet counts by its timer. "arrived" needs no excuse and adds no entry.
  const std::map<std::string, int> expected = {
      {"deleted-by-sender", 1}, {"expired", 1}, {"refused", 1}, {"removed", 1}};
  EXPECT_EQ(ledger.excused(kPeer, shownLast, senders), expected);
}

}  // namespace
}  // namespace brindamel::testing
