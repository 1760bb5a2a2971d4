/*
 * Drives MeshSignalingPeers, the table of peers admitted to a room, and checks which signals it
 * lets through. A device is first admitted under a session id; accept() then gets that peer's
 * info, an opened packet, the room, the local session id and the current time, and gives back the
 * signal or nothing. Two tests build the opened packet by hand, so one field can be wrong at a
 * time, while the last one seals and opens a real envelope. The table also carries the sequence
 * reached from one call to the next, so the order of calls matters within a test.
 */
#include "calls/mesh_signaling_peers.h"

#include "calls_test_support.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::makeTestAccount;
using testing::TestAccount;

// Serves as both packet time and clock, since accept() takes the current time as an argument; age
// limits can then be tested to the millisecond.
constexpr qint64 kNow = 1'760'000'000'000;
const QString kRoom = QString(64, u'c');
const QString kMySid = QStringLiteral("me");

class MeshSignalingPeersTest : public ::testing::Test {
protected:
  BrindamelFFI& ffi = BrindamelFFI::instance();
  // Members initialise in declaration order, so ffi has to stay above the accounts built from it.
  TestAccount bob = makeTestAccount(ffi);
  TestAccount carol = makeTestAccount(ffi);

  static VoiceBadgeInfo badgeOf(const TestAccount& account, const DeviceKeys& device) {
    return VoiceBadgeInfo{account.identity.publicId, device.deviceId, device.x25519PublicHex,
                          account.list, QStringLiteral("nome")};
  }
  // What SecureEnvelope::open gives for a packet of `account`'s `device`.
  static OpenedPacket openedFrom(const TestAccount& account, const DeviceKeys& device,
                                 const Json& packet, qint64 ts) {
    // The lookup is dereferenced unchecked, so the device must be in the account's list. Bob's
    // other device is therefore a listed one, and its case fails for being the wrong device rather
    // than an unknown one.
    return OpenedPacket{account.identity.publicId, *account.list.list().byId(device.deviceId),
                        account.list, packet, ts, QString(24, u'0'), std::nullopt};
  }
  static Json signal(const char* kind) { return Json{{"k", kind}}; }
};

TEST_F(MeshSignalingPeersTest, ChecksEverySignal) {
  MeshSignalingPeers peers;
  const MeshPeerInfo peer = *peers.admit(QStringLiteral("b1"), badgeOf(bob, bob.device));
  const auto packet = [&](qint64 q) { return voiceSignalPacket(kRoom, QStringLiteral("b1"), kMySid, q, signal("offer")); };
  // Starts from a packet that would be accepted and replaces one field, so a refusal points at
  // that field.
  const auto with = [&](const char* key, Json value) {
    Json p = packet(0);
    p[key] = std::move(value);
    return p;
  };
  Json noSignal = packet(0);
  noSignal["m"] = "offer";

  struct Case {
    const char* name;
    OpenedPacket opened;
    bool accepted;
  };
  // Each case on a fresh sequence, so only the case's own fault can drop it.
  const Case cases[] = {
      {"exactly 5 minutes old", openedFrom(bob, bob.device, packet(0), kNow - 300'000), true},
      {"5 minutes and 1 ms old", openedFrom(bob, bob.device, packet(0), kNow - 300'001), false},
      {"5 minutes ahead", openedFrom(bob, bob.device, packet(0), kNow + 300'000), true},
      {"5 minutes and 1 ms ahead", openedFrom(bob, bob.device, packet(0), kNow + 300'001), false},
      {"sent by another device of the account", openedFrom(bob, bob.other, packet(0), kNow), false},
      {"sent by another account", openedFrom(carol, carol.device, packet(0), kNow), false},
      {"another type", openedFrom(bob, bob.device, with("type", "chat"), kNow), false},
      {"another room", openedFrom(bob, bob.device, with("r", std::string(64, 'd')), kNow), false},
      {"another sender session", openedFrom(bob, bob.device, with("fs", "b0"), kNow), false},
      {"for another session", openedFrom(bob, bob.device, with("to", "other"), kNow), false},
      {"sequence as text", openedFrom(bob, bob.device, with("q", "0"), kNow), false},
      {"sequence as fraction", openedFrom(bob, bob.device, with("q", 0.5), kNow), false},
      {"signal not an object", openedFrom(bob, bob.device, noSignal, kNow), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshSignalingPeers fresh;
    const MeshPeerInfo admitted = *fresh.admit(QStringLiteral("b1"), badgeOf(bob, bob.device));
    // The limit is inclusive on both sides: a packet stamped kNow - 300'000 is exactly 300'000 ms
    // old and passes, while 300'001 ms either way is refused.
    EXPECT_EQ(fresh.accept(admitted, c.opened, kRoom, kMySid, kNow).has_value(), c.accepted);
  }

  // Sequences must rise: a repeat or an older number is a replay.
  const auto accepts = [&](qint64 q) {
    // The same const peer info goes in each time, so the last accepted number has to live in the
    // table.
    return peers.accept(peer, openedFrom(bob, bob.device, packet(q), kNow), kRoom, kMySid, kNow).has_value();
  };
  EXPECT_TRUE(accepts(0));
  EXPECT_FALSE(accepts(0));
  // Gaps are fine: 5 may follow 0. The 3 after it is refused although it was not seen before,
  // because it is below 5.
  EXPECT_TRUE(accepts(5));
  EXPECT_FALSE(accepts(3));
  EXPECT_TRUE(accepts(6));
}

TEST_F(MeshSignalingPeersTest, NewSessionRestartsTheSequence) {
  MeshSignalingPeers peers;
  ASSERT_TRUE(peers.admit(QStringLiteral("b1"), badgeOf(bob, bob.device)));
  const auto accepts = [&](const QString& fs, qint64 q) {
    // Looked up afresh on each call, so after a rejoin the peer info carries the new session id.
    // The device must be in the table, as the result is dereferenced.
    const MeshPeerInfo peer = *peers.byDevice(bob.device.deviceId);
    const Json packet = voiceSignalPacket(kRoom, fs, kMySid, q, signal("cand"));
    return peers.accept(peer, openedFrom(bob, bob.device, packet, kNow), kRoom, kMySid, kNow).has_value();
  };
  EXPECT_TRUE(accepts(QStringLiteral("b1"), 7));

  // The same session announced again changes nothing: no join, the sequence goes on.
  EXPECT_FALSE(peers.admit(QStringLiteral("b1"), badgeOf(bob, bob.device)));
  // The last accepted number is still 7, so 0 is too low; had the second admit reset it, this
  // would pass.
  EXPECT_FALSE(accepts(QStringLiteral("b1"), 0));

  // Back under a new session: a join, and "q" 0 is taken again; the old session's signals are not.
  const auto rejoined = peers.admit(QStringLiteral("b2"), badgeOf(bob, bob.device));
  ASSERT_TRUE(rejoined);
  EXPECT_EQ(rejoined->sid, QStringLiteral("b2"));
  EXPECT_EQ(peers.size(), 1);
  // 8 is above the old session's 7, so the sequence cannot be what refuses it: the session id is.
  EXPECT_FALSE(accepts(QStringLiteral("b1"), 8));
  EXPECT_TRUE(accepts(QStringLiteral("b2"), 0));

  EXPECT_EQ(peers.bySession(QStringLiteral("b1")), nullptr);
  // Removing the replaced session finds nothing and leaves the device's new session in place, as
  // the removal of "b2" below shows.
  EXPECT_FALSE(peers.removeSession(QStringLiteral("b1")));
  ASSERT_TRUE(peers.admit(QStringLiteral("c1"), badgeOf(carol, carol.device)));
  EXPECT_EQ(peers.removeSession(QStringLiteral("b2"))->badge.deviceId, bob.device.deviceId);
  const QList<MeshPeerInfo> left = peers.clear();
  ASSERT_EQ(left.size(), 1);
  EXPECT_EQ(left.first().sid, QStringLiteral("c1"));
  EXPECT_EQ(peers.size(), 0);
}

TEST_F(MeshSignalingPeersTest, SealedSignalArrivesWhole) {
  MeshSignalingPeers peers;
  const MeshPeerInfo peer = *peers.admit(QStringLiteral("b1"), badgeOf(bob, bob.device));
  // Carol's device receives; Bob's device sends.
  const Json m{{"k", "offer"}, {"sdp", "v=0"}};
  const auto envelope = SecureEnvelope::seal(ffi, bob.identity.publicId, bob.device, bob.list,
                                             voiceSignalPacket(kRoom, QStringLiteral("b1"), kMySid, 0, m),
                                             carol.device.x25519PublicHex);
  ASSERT_TRUE(envelope);
  const auto opened = SecureEnvelope::open(ffi, carol.device, *envelope);
  ASSERT_TRUE(opened);
  // Compared as text, so the order of the keys and the form of the number count as well as the
  // values.
  EXPECT_EQ(toJsonText(opened->p),
            QStringLiteral(R"({"type":"voice_sig","r":"%1","fs":"b1","to":"me","q":0,"m":{"k":"offer","sdp":"v=0"}})").arg(kRoom));
  // The envelope was sealed without a time from the test, so the machine's clock takes the place
  // of kNow here.
  const auto accepted =
      peers.accept(peer, *opened, kRoom, kMySid, QDateTime::currentMSecsSinceEpoch());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, m);
}

}  // namespace
}  // namespace brindamel
