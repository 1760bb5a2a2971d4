/*
 * Tests the ratchet manager end to end by letting two in-process devices exchange wrapped packets.
 * Each device couples fresh random keys, an in-memory store and a manager, and both read the
 * fixture's single clock, so moving that one number ages sessions, remembered payloads and prekeys
 * together. A test usually swaps bundles first, since wrapping gives nothing before that, then
 * passes what one manager wraps to the other's unwrap and compares payloads. Replacing a manager
 * while keeping its store shows what was really persisted.
 */
#include "protocol/device_keys.h"
#include "protocol/ratchet_manager.h"

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <memory>

namespace brindamel {
namespace {

// Milliseconds in 64 bits, the unit of the test clock. Multiples need the width: 31 * kDay is
// 2,678,400,000, more than a 32-bit int holds.
constexpr qint64 kDay = 86400LL * 1000;

// A store whose writes can be made to fail.
class FlakyStore : public InMemoryRatchetStore {
public:
  // Off at first so that the load in Device's constructor can write. The manager works on this
  // same store object, so a change takes effect at its next write.
  bool failWrites = false;
  QCoro::Task<void> write(QString key, QString value) override {
    // Thrown inside a coroutine, so the error is held in the task and rises again only where that
    // task is awaited.
    if (failWrites) throw std::runtime_error("disco cheio");
    co_await InMemoryRatchetStore::write(key, value);
  }
};

// One party of a conversation. The manager is declared after the store it uses, so it is destroyed
// first. The clock is held by pointer and must outlive the device.
struct Device {
  DeviceKeys keys;
  FlakyStore store;
  std::unique_ptr<RatchetManager> manager;

  explicit Device(const qint64* clock) : keys(DeviceKeys::fromSeed(BrindamelFFI::instance(), DeviceKeys::newSeed())) {
    restart(clock);
  }
  // A new manager over the same store, as after a restart of the app.
  void restart(const qint64* clock) {
    manager = std::make_unique<RatchetManager>(BrindamelFFI::instance(), store, keys.seedHex,
                                               keys.x25519PublicHex, keys.x25519SecretHex);
    // The clock has to be in place before load, because loading decides by the current time which
    // prekeys to create or drop.
    manager->setClockForTesting([clock] { return *clock; });
    QCoro::waitFor(manager->load());
  }
  const QString& id() const { return keys.x25519PublicHex; }
};

// The text of the error a task ended with, or nullopt. waitFor cannot be used on a task that
// raises: its loop would never be told to stop.
template <typename T>
QCoro::Task<std::optional<QString>> errorOf(QCoro::Task<T> task) {
  try {
    co_await task;
  } catch (const std::exception& error) {
    co_return QString::fromUtf8(error.what());
  }
  co_return std::nullopt;
}

Json message(int n) { return Json{{"type", "chat"}, {"n", n}}; }

// Gives nullopt for a failure or a reset request, so comparing with an expected message reports a
// mismatch instead of throwing.
std::optional<Json> payloadOf(const RatchetResult& result) {
  if (const auto* opened = std::get_if<RatchetOpened>(&result)) return opened->payload;
  return std::nullopt;
}

class RatchetManagerTest : public ::testing::Test {
protected:
  // Declared before the devices because members are initialised in order: both constructors
  // already read the clock while loading.
  qint64 now = 1700000000000;
  Device alice{&now};
  Device bob{&now};

  void introduce() {
    alice.manager->observeBundle(bob.id(), bob.keys.deviceId, *bob.manager->myBundle());
    bob.manager->observeBundle(alice.id(), alice.keys.deviceId, *alice.manager->myBundle());
  }
  // A refused wrap marks the test as failed but yields an empty object, so the test runs on rather
  // than reading an empty optional.
  Json wrap(Device& from, const Device& to, int n) {
    const auto packet = QCoro::waitFor(from.manager->wrap(to.id(), message(n)));
    EXPECT_TRUE(packet);
    return packet.value_or(Json::object());
  }
};

TEST_F(RatchetManagerTest, ConversationConfirmsTheSessionAndSurvivesARestart) {
  EXPECT_FALSE(QCoro::waitFor(alice.manager->wrap(bob.id(), message(0)))) << "no bundle yet";
  introduce();
  ASSERT_TRUE(alice.manager->canEncryptTo(bob.id()));

  const Json first = wrap(alice, bob, 1);
  EXPECT_EQ(first["type"], "r1");
  // Fatal on purpose: the next checks index into init.
  ASSERT_TRUE(first.contains("init"));
  // The init part names the prekey it was built on: spk repeats the id from Bob's bundle, kf the
  // first 16 characters of its key.
  EXPECT_EQ(first["init"]["spk"], (*bob.manager->myBundle())["i"]);
  EXPECT_EQ(first["init"]["kf"], (*bob.manager->myBundle())["k"].get<std::string>().substr(0, 16));
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), first)), message(1));

  const Json reply = wrap(bob, alice, 2);
  // Bob answers inside the session Alice opened, so his packet has the same sid and needs no init.
  EXPECT_FALSE(reply.contains("init"));
  EXPECT_EQ(reply["sid"], first["sid"]);
  EXPECT_EQ(payloadOf(alice.manager->unwrap(bob.id(), reply)), message(2));
  EXPECT_FALSE(wrap(alice, bob, 3).contains("init")) << "confirmed by the reply";

  // A replay fails and leaves the session usable.
  const auto replay = alice.manager->unwrap(bob.id(), reply);
  ASSERT_TRUE(std::holds_alternative<RatchetFailed>(replay));
  EXPECT_EQ(std::get<RatchetFailed>(replay).reason, QStringLiteral("mensagem repetida ou adulterada"));

  alice.restart(&now);
  bob.restart(&now);
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), wrap(alice, bob, 4))), message(4));
  EXPECT_EQ(payloadOf(alice.manager->unwrap(bob.id(), wrap(bob, alice, 5))), message(5));
}

// Steps worked out ahead (on a worker) are taken over only while the session stands where the
// lookahead found it; a send in between moves it, and the packets then open anew. A marked
// payload in each step shows which of the two happened.
TEST_F(RatchetManagerTest, AStepOpenedAheadIsTakenOverOnlyFromTheStateItStartedFrom) {
  introduce();
  std::vector<Json> packets;
  for (int n = 1; n <= 4; ++n) packets.push_back(wrap(alice, bob, n));
  // Taken before Bob has opened anything, so its first step has no base state to start from.
  RatchetLookahead lookahead = bob.manager->lookahead();
  std::vector<RatchetStep> steps;
  for (const Json& packet : packets) {
    // The lookahead carries its own progress forward, so each step builds on the one before while
    // the manager itself has not moved yet.
    std::optional<RatchetStep> step = lookahead.open(BrindamelFFI::instance(), alice.id(), packet);
    ASSERT_TRUE(step);
    // The size is read before the push: it is 0 for the first packet, which matches message 1.
    EXPECT_EQ(step->payload, message(int(steps.size()) + 1));
    step->payload = Json{{"type", "chat"}, {"marcado", int(steps.size()) + 1}};
    steps.push_back(std::move(*step));
  }
  EXPECT_FALSE(steps[0].base) << "the first packet starts the session";
  // This equality is what lets steps be taken over in a row: after step 0 the session stands
  // exactly at the base of step 1.
  EXPECT_EQ(steps[1].base, steps[0].updated);

  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), packets[0], &steps[0])), steps[0].payload);
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), packets[1], &steps[1])), steps[1].payload);
  // Bob answers: the session moved, and neither step may be taken over any more.
  EXPECT_EQ(payloadOf(alice.manager->unwrap(bob.id(), wrap(bob, alice, 9))), message(9));
  // The plain message rather than the marked one shows that the packet was decrypted afresh. Bob's
  // reply changed the state that step 2 had as its base.
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), packets[2], &steps[2])), message(3));
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), packets[3], &steps[3])), message(4));
  // A step of another session is not taken either.
  steps[3].sid = QStringLiteral("outra");
  EXPECT_TRUE(std::holds_alternative<RatchetFailed>(bob.manager->unwrap(alice.id(), packets[3], &steps[3])))
      << "a replay, whatever the step says";
  EXPECT_EQ(payloadOf(alice.manager->unwrap(bob.id(), wrap(bob, alice, 10))), message(10));
}

TEST_F(RatchetManagerTest, SimultaneousStartSettlesOnTheSmallerKeysSession) {
  introduce();
  const Json fromAlice = wrap(alice, bob, 1);
  // Wrapped before Bob opens Alice's packet, so each side has started a session of its own.
  const Json fromBob = wrap(bob, alice, 2);
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), fromAlice)), message(1));
  EXPECT_EQ(payloadOf(alice.manager->unwrap(bob.id(), fromBob)), message(2));

  // Both sides can work out the same winner without another exchange, as each knows both ids. Keys
  // are random, so either branch may apply in a given run.
  const Json& winner = alice.id() < bob.id() ? fromAlice : fromBob;
  const QString expected = QString::fromStdString(winner["sid"].get<std::string>());
  EXPECT_EQ(alice.manager->currentSessionForTesting(bob.id()), expected);
  EXPECT_EQ(bob.manager->currentSessionForTesting(alice.id()), expected);
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), wrap(alice, bob, 3))), message(3));
  EXPECT_EQ(payloadOf(alice.manager->unwrap(bob.id(), wrap(bob, alice, 4))), message(4));
}

TEST_F(RatchetManagerTest, UnknownSessionsAskForAReset) {
  introduce();
  const Json packet = wrap(alice, bob, 1);
  // Changes a copy, leaving the original packet intact for the later cases.
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json copy = packet;
    change(copy);
    return copy;
  };
  const struct {
    const char* name;
    Json packet;
  } resets[] = {
      {"no init", with([](Json& p) { p.erase("init"); })},
      {"dropped prekey", with([](Json& p) { p["init"]["spk"] = 1; })},
      {"wrong key print", with([](Json& p) { p["init"]["kf"] = "0000000000000000"; })},
  };
  for (const auto& c : resets) {
    SCOPED_TRACE(c.name);
    const auto result = bob.manager->unwrap(alice.id(), c.packet);
    ASSERT_TRUE(std::holds_alternative<RatchetNeedsReset>(result));
    EXPECT_EQ(std::get<RatchetNeedsReset>(result).sid, QString::fromStdString(packet["sid"]));
  }
  // A broken packet body is reported as a failure, not as a reason to reset the session.
  const auto malformed = bob.manager->unwrap(alice.id(), with([](Json& p) { p["m"] = "x"; }));
  ASSERT_TRUE(std::holds_alternative<RatchetFailed>(malformed));
  EXPECT_EQ(std::get<RatchetFailed>(malformed).reason, QStringLiteral("pacote r1 malformado"));
  // Without a key print the prekey id alone is enough.
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), with([](Json& p) { p["init"].erase("kf"); }))),
            message(1));
}

TEST_F(RatchetManagerTest, ResetGivesBackRecentPayloadsOfThatSession) {
  introduce();
  for (int n = 0; n < 2; ++n) wrap(alice, bob, n);
  // At the reset, messages 0 and 1 are eight days old and are left out, while 2 to 4 are fresh and
  // come back in sending order.
  now += 8 * kDay;
  Json last;
  for (int n = 2; n < 5; ++n) last = wrap(alice, bob, n);
  const QString sid = QString::fromStdString(last["sid"]);
  EXPECT_EQ(QCoro::waitFor(alice.manager->handleReset(bob.id(), sid)),
            (QList<Json>{message(2), message(3), message(4)}));
  // The first reset used up the session's payloads, so a repeated request does not cause a second
  // resend.
  EXPECT_TRUE(QCoro::waitFor(alice.manager->handleReset(bob.id(), sid)).isEmpty());

  const Json restarted = wrap(alice, bob, 100);
  EXPECT_TRUE(restarted.contains("init"));
  EXPECT_NE(QString::fromStdString(restarted["sid"]), sid);
  // With message 100 this makes 51 payloads in the session, one more than is kept, so 100 drops
  // out.
  for (int n = 101; n <= 150; ++n) wrap(alice, bob, n);
  const auto resend = QCoro::waitFor(
      alice.manager->handleReset(bob.id(), QString::fromStdString(restarted["sid"])));
  ASSERT_EQ(resend.size(), 50) << "only the last 50 are remembered";
  EXPECT_EQ(resend.first(), message(101));
  EXPECT_EQ(resend.last(), message(150));
}

TEST_F(RatchetManagerTest, ForgottenBundleStopsWrapping) {
  introduce();
  wrap(alice, bob, 1);
  QCoro::waitFor(alice.manager->forgetBundle(bob.id()));
  EXPECT_FALSE(alice.manager->canEncryptTo(bob.id()));
  // The session already begun is not enough to go on: without the bundle, wrap returns nothing.
  EXPECT_FALSE(QCoro::waitFor(alice.manager->wrap(bob.id(), message(2))));
}

TEST_F(RatchetManagerTest, FourthSessionEvictsTheLeastRecentlyUsed) {
  introduce();
  // Alice starts four sessions in turn; an early packet of the first arrives late.
  QStringList sids;
  QList<Json> firsts;
  Json lateOnFirst;
  for (int i = 0; i < 4; ++i) {
    const Json packet = wrap(alice, bob, i);
    // Wrapped before the reset below, so it still belongs to the first session.
    if (i == 0) lateOnFirst = wrap(alice, bob, 10);
    sids << QString::fromStdString(packet["sid"]);
    firsts << packet;
    // Dropping the session makes the next wrap start a new one, which gives four different sids.
    QCoro::waitFor(alice.manager->handleReset(bob.id(), sids.last()));
  }
  for (int i = 0; i < 3; ++i) {
    // Each opening gets its own second, so the order of last use is unambiguous.
    now += 1000;
    EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), firsts[i])), message(i));
  }
  now += 1000;
  // Refreshes session 0, last used at second 1. Session 1, last used at second 2, is now the
  // oldest and is the one evicted when the fourth arrives.
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), lateOnFirst)), message(10));
  now += 1000;
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), firsts[3])), message(3));
  EXPECT_EQ(bob.manager->sessionIdsForTesting(alice.id()), (QStringList{sids[0], sids[2], sids[3]}));
  EXPECT_EQ(bob.manager->currentSessionForTesting(alice.id()), sids[3]);
}

TEST_F(RatchetManagerTest, BundlesAreCheckedBeforeTheyAreKept) {
  const Json bundle = *bob.manager->myBundle();
  Json forged = bundle;
  // The key is swapped while the rest of Bob's bundle stays, so the signature no longer fits.
  forged["k"] = alice.manager->myBundle()->at("k");
  alice.manager->observeBundle(bob.id(), bob.keys.deviceId, forged);
  alice.manager->observeBundle(bob.id(), alice.keys.deviceId, bundle);  // signed by someone else
  Json weak = bundle;
  weak["k"] = std::string(64, '0');
  alice.manager->observeBundle(bob.id(), bob.keys.deviceId, weak);
  EXPECT_FALSE(alice.manager->canEncryptTo(bob.id()));

  // The untouched bundle is accepted afterwards, so earlier refusals do not block the peer.
  alice.manager->observeBundle(bob.id(), bob.keys.deviceId, bundle);
  EXPECT_TRUE(alice.manager->canEncryptTo(bob.id()));
}

TEST_F(RatchetManagerTest, PrekeysRotateWeeklyAndExpireAfterAMonth) {
  // A copy, since the clock moves on. The first prekey takes this time as its id.
  const qint64 start = now;
  EXPECT_EQ(bob.manager->prekeyIdsForTesting(), QList<qint64>{start});
  now = start + 6 * kDay;
  bob.restart(&now);
  EXPECT_EQ(bob.manager->prekeyIdsForTesting(), QList<qint64>{start});
  // Exactly seven days already counts as due. The old prekey stays beside the new one, oldest
  // first.
  now = start + 7 * kDay;
  bob.restart(&now);
  EXPECT_EQ(bob.manager->prekeyIdsForTesting(), (QList<qint64>{start, start + 7 * kDay}));
  // At 31 days the first is dropped; the second, 24 days old, is due for rotation but kept.
  now = start + 31 * kDay;
  bob.restart(&now);
  EXPECT_EQ(bob.manager->prekeyIdsForTesting(), (QList<qint64>{start + 7 * kDay, start + 31 * kDay}));
  // The bundle offers the newest prekey, even while an older one is still held.
  EXPECT_EQ((*bob.manager->myBundle())["i"], start + 31 * kDay);
}

TEST_F(RatchetManagerTest, StoreFailuresReachOnlyWaitingCallers) {
  introduce();
  alice.store.failWrites = true;
  // Wrap waits for its write, so the store's error reaches the caller in place of a packet.
  EXPECT_EQ(QCoro::waitFor(errorOf(alice.manager->wrap(bob.id(), message(1)))),
            QStringLiteral("disco cheio"));
  alice.store.failWrites = false;
  // The failed write leaves the manager usable: the next message wraps, and Bob can open it
  // without having seen the first.
  const Json packet = wrap(alice, bob, 2);
  EXPECT_EQ(payloadOf(bob.manager->unwrap(alice.id(), packet)), message(2));

  // An unreadable peer record is skipped; the rest loads.
  alice.store.write(QStringLiteral("ratchet_peer_v1:ffff"), QStringLiteral("{"));
  alice.restart(&now);
  // Bob's bundle can only have come from the store here, as nothing was observed after the
  // restart.
  EXPECT_TRUE(alice.manager->canEncryptTo(bob.id()));
}

}  // namespace
}  // namespace brindamel
