// The random run's expectations of the peers' messages, over orders of events a run meets.
#include "message_ledger.h"

#include <gtest/gtest.h>

#include <functional>

namespace brindamel::testing {
namespace {

const QString kPeer = QStringLiteral("peer-a");
const QString kOther = QStringLiteral("peer-b");
const QString kM = QStringLiteral("m1");

using Copies = QHash<QString, MessageLedger::Copy>;

MessageLedger::Copy copyOf(QString text, bool deleted = false, bool edited = false, bool expires = false) {
  return MessageLedger::Copy{std::move(text), deleted, edited, expires};
}
MessageLedger::Copy plainCopy() { return copyOf(QStringLiteral("oi")); }

// Plays `steps` and returns every failure the looks and the final check report; the account
// shows `shownAtEnd` and the sender `sendersAtEnd` at the end.
struct Played {
  MessageLedger ledger;
  std::vector<std::string> failures;
  void look(const Copies& shown, qint64 atMs, const QString& peer = kPeer) {
    for (std::string& f : ledger.look(peer, shown, atMs)) failures.push_back(std::move(f));
  }
  void end(const Copies& shown, const Copies& senders, const QString& peer = kPeer) {
    for (std::string& f : ledger.check(peer, shown, senders)) failures.push_back(std::move(f));
  }
};

struct Case {
  const char* name;
  std::function<void(Played&)> play;
  const char* failure;  // a text the failures must hold; nullptr when the run must pass
};

TEST(MessageLedger, ExcusesHoldOnlyForTheMomentsTheyCover) {
  const Copies none;
  const Copies shown{{kM, plainCopy()}};
  const Copies sender{{kM, plainCopy()}};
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
         r.ledger.refusing(kPeer, true, 2000);
         r.end(none, sender);
       }, nullptr},
      {"lost long before the block", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.deposited(kM, 300);
         r.ledger.refusing(kPeer, true, 90000);
         r.end(none, sender);
       }, "never arrived"},
      {"held by the relay while the account was away, then blocked", [&](Played& r) {
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.deposited(kM, 300);
         r.ledger.accountUp(true, 100000);
         r.ledger.refusing(kPeer, true, 110000);
         r.end(none, sender);
       }, nullptr},
      {"acknowledged to the sender before the block", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.receipted(kM, 900);
         r.ledger.refusing(kPeer, true, 2000);
         r.end(none, sender);
       }, "never arrived"},
      {"shown before the block, gone after it", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(shown, 500);
         r.ledger.refusing(kPeer, true, 2000);
         r.end(none, sender);
       }, "was shown and is gone"},
      {"sent while blocked", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.refusing(kPeer, true, 50);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.refusing(kPeer, false, 5000);
         r.end(none, sender);
       }, nullptr},
      {"sent after the unblock", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.refusing(kPeer, true, 50);
         r.ledger.refusing(kPeer, false, 5000);
         r.ledger.sent(kPeer, kM, 6000);
         r.end(none, sender);
       }, "never arrived"},
      {"another peer's block excuses nothing", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.refusing(kOther, true, 200);
         r.end(none, sender);
       }, "never arrived"},
      {"removed by the user's delete", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(shown, 500);
         r.ledger.userRemoved(10000);
         r.look(none, 11000);
         r.end(none, sender);
       }, nullptr},
      {"gone long after the user's last delete", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.userRemoved(400);
         r.ledger.sent(kPeer, kM, 100);
         r.look(shown, 500);
         r.look(none, 400 + MessageLedger::kRemovalMs + 1000);
         r.end(none, sender);
       }, "was shown and is gone, with no removing control used"},
      {"a disappearing message ends", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.look(Copies{{kM, copyOf(QStringLiteral("oi"), false, false, true)}}, 500);
         r.look(none, 40000);
         r.end(none, sender);
       }, nullptr},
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
         r.ledger.refusing(kPeer, true, 1500);
         r.ledger.refusing(kPeer, false, 3000);
         r.end(shown, Copies{{kM, copyOf(QStringLiteral("editado"), false, true)}});
       }, nullptr},
      {"an edit made after the block ended", [&](Played& r) {
         r.ledger.accountUp(true, 0);
         r.ledger.sent(kPeer, kM, 100);
         r.ledger.refusing(kPeer, true, 500);
         r.ledger.refusing(kPeer, false, 900);
         r.ledger.changedBySender(kM, 1000);
         r.end(shown, Copies{{kM, copyOf(QStringLiteral("editado"), false, true)}});
       }, "not its edit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played run;
    c.play(run);
    std::string all;
    for (const std::string& f : run.failures) all += f + "\n";
    if (!c.failure) {
      EXPECT_TRUE(run.failures.empty()) << all;
    } else {
      EXPECT_NE(all.find(c.failure), std::string::npos) << all;
    }
  }
}

}  // namespace
}  // namespace brindamel::testing
