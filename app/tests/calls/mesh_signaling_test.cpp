// Calls on the fake WebRTC stack meeting through the room server of the test: badges decide who
// is admitted, negotiation travels as sealed signals, and a leaving peer's "bye" ends a direct
// call.
#include "calls/mesh_call.h"
#include "calls/mesh_signaling.h"

#include "calls_test_support.h"
#include "fake_webrtc.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace brindamel {
namespace {

using testing::FakePeerConnection;
using testing::FakeWebRtcStack;
using testing::ManualTimers;
using testing::TestAccount;
using testing::TestRoomServer;

// Runs the Qt event loop until the condition holds or 60 seconds pass. Sockets and queued calls
// advance only while events are processed, so a plain sleep would wait for nothing. The condition
// is tested first, so one that already holds returns true without processing events.
bool waitUntil(const std::function<bool()>& condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// One participant with its account and call. The stack pointer does not own: the factory in join()
// sets it and hands ownership to the call, so it must not be used once the call has let the stack
// go.
struct Member {
  explicit Member(TestAccount made) : account(std::move(made)) {}
  TestAccount account;
  FakeWebRtcStack* stack = nullptr;
  std::unique_ptr<MeshCall> call;
};

// Holds what the members of a test share: room server, timers, room secret and list of admitted
// accounts. The calls keep pointers to the timers and the fixture, so members is declared last and
// is destroyed first.
class MeshSignalingTest : public ::testing::Test {
protected:
  BrindamelFFI& ffi = BrindamelFFI::instance();
  TestRoomServer server;
  ManualTimers timers;
  // Each join() copies the current secret, so members joined under the same one meet in the same
  // room. Tests replace it before joining to move to another room or server.
  VoiceRoomSecret secret = *VoiceRoomSecret::fromChannelKey(ffi, DeviceKeys::newSeed(), server.baseUrl());
  QStringList allowed;
  // Held by pointer so that a Member stays at its address when the vector grows; join() hands out
  // references and its stack factory keeps a raw pointer.
  std::vector<std::unique_ptr<Member>> members;

  void TearDown() override {
    members.clear();
    // Room connections close a moment after their byes.
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  // Builds a member with a new account, starts its call and returns once start() has finished. The
  // account goes into the allowed list before the start, so members already in the room can admit
  // it when its badge arrives.
  Member& join(bool admitted) {
    auto member = std::make_unique<Member>(testing::makeTestAccount(ffi));
    if (admitted) allowed.append(member->account.identity.publicId);
    MeshCallConfig config;
    config.bridge = &ffi;
    config.accountId = member->account.identity.publicId;
    config.deviceKeys = member->account.device;
    const SignedDeviceList list = member->account.list;
    config.myDeviceList = [list] { return list; };
    config.secret = secret;
    config.kind = MeshCallKind::direct;
    config.myName = [] { return QStringLiteral("Ana"); };
    // Reads the shared list at the moment a badge is judged, so an earlier member admits accounts
    // added later. A member joined with admitted false still admits the listed ones; the refusal
    // is one-sided.
    config.admit = [this](const VoiceBadgeInfo& badge) { return allowed.contains(badge.account); };
    config.displayName = [](const QString&, const QString& name) { return name; };
    Member* raw = member.get();
    MeshCallEnvironment environment;
    environment.stackFactory = [raw]() -> std::unique_ptr<webrtc::WebRtcStack> {
      auto stack = std::make_unique<FakeWebRtcStack>();
      raw->stack = stack.get();
      return stack;
    };
    // The call's delays run on these timers, so back-offs and graces elapse when a test fires them
    // rather than with real time.
    environment.timers = &timers;
    member->call = std::make_unique<MeshCall>(std::move(config), std::move(environment));
    QCoro::waitFor(member->call->start());
    members.push_back(std::move(member));
    return *members.back();
  }

  // Gives null while there is no connection to that device. The downcast holds because join()
  // gives each call a FakeWebRtcStack.
  static FakePeerConnection* connectionTo(Member& from, Member& to) {
    return static_cast<FakePeerConnection*>(from.call->connectionOf(to.account.device.deviceId));
  }
};

TEST_F(MeshSignalingTest, AdmittedDevicesNegotiateThroughSealedSignalsAndOthersAreIgnored) {
  Member& ana = join(/*admitted=*/true);
  Member& bia = join(/*admitted=*/true);
  Member& eva = join(/*admitted=*/false);

  // A stable state alone proves little, since a new connection starts out stable. The remote
  // descriptions show that an offer and answer really crossed.
  ASSERT_TRUE(waitUntil([&] {
    FakePeerConnection* ab = connectionTo(ana, bia);
    FakePeerConnection* ba = connectionTo(bia, ana);
    return ab && ba && ab->signalingState() == webrtc::SignalingState::stable &&
           ba->signalingState() == webrtc::SignalingState::stable && ab->remoteDescription() && ba->remoteDescription();
  }));
  // Negotiation does not make the call active: the fake link has not been raised to connected.
  EXPECT_EQ(ana.call->status(), MeshCallStatus::waiting);
  ASSERT_EQ(ana.call->participants().size(), 1);
  EXPECT_EQ(ana.call->participants().first()->account, bia.account.identity.publicId);
  // Each member gives the name "Ana", so this is Bia's name as it travelled in her badge.
  EXPECT_EQ(ana.call->participants().first()->name, QStringLiteral("Ana"));
  // The third device is in the room, but nobody admits it: whatever it offers is dropped.
  EXPECT_FALSE(connectionTo(ana, eva));
  EXPECT_FALSE(connectionTo(bia, eva));
  // Eva admits both of them, so she may have opened links of her own; without a remote
  // description, no answer reached her.
  for (Member* other : {&ana, &bia}) {
    FakePeerConnection* link = connectionTo(eva, *other);
    EXPECT_TRUE(!link || !link->remoteDescription());
  }

  // A candidate crosses sealed too.
  connectionTo(ana, bia)->raiseCandidate({QStringLiteral("candidate:1 1 udp 1 127.0.0.1 5000 typ host"),
                                          QStringLiteral("0"), 0});
  ASSERT_TRUE(waitUntil([&] { return connectionTo(bia, ana)->addedCandidates.size() == 1; }));

  // Leaving says bye: the other side of the direct call ends.
  const auto heldByTheApplication = [] {
    return QCoreApplication::instance()->findChildren<VoiceRoomClient*>(Qt::FindDirectChildrenOnly).size();
  };
  // Counted before leaving so that the check measures the difference, whatever other room clients
  // the application holds.
  const auto heldBefore = heldByTheApplication();
  QCoro::waitFor(bia.call->leave());
  // The leaving side's room connection stays a moment for its byes, owned by the application: a
  // quit in that moment must not leave it behind.
  EXPECT_EQ(heldByTheApplication(), heldBefore + 1);
  ASSERT_TRUE(waitUntil([&] { return ana.call->status() == MeshCallStatus::ended; }));
  EXPECT_EQ(ana.call->endReason(), QStringLiteral("desligou"));
  EXPECT_EQ(eva.call->status(), MeshCallStatus::waiting);
}

TEST_F(MeshSignalingTest, ARoomThatIsFullEndsTheCallItTurnsAway) {
  TestRoomServer small(/*capacity=*/1);
  // Must come before the joins, which copy the secret and with it this server's address.
  secret = *VoiceRoomSecret::fromChannelKey(ffi, DeviceKeys::newSeed(), small.baseUrl());
  Member& ana = join(/*admitted=*/true);
  // Ana has to hold the single place before Bia tries, or Bia could be the one let in.
  ASSERT_TRUE(waitUntil([&] { return ana.call->signaling()->isConnected(); }));
  Member& bia = join(/*admitted=*/true);
  ASSERT_TRUE(waitUntil([&] { return bia.call->status() == MeshCallStatus::ended; }));
  EXPECT_EQ(bia.call->endReason(), QStringLiteral("cheia"));
  // The text names 8 as the maximum although this server takes 1.
  EXPECT_EQ(bia.call->notice(), QStringLiteral("A sala está cheia (máximo de 8 pessoas)."));
  EXPECT_EQ(ana.call->status(), MeshCallStatus::waiting);
  // The small server is local to this test and goes before TearDown runs, so the calls using it
  // are ended here.
  members.clear();
}

TEST_F(MeshSignalingTest, ARoomDropWhileTheLinkIsDownGivesTheDirectCallAGrace) {
  using namespace std::chrono_literals;
  // Each round clears the members and takes a new secret, so the second one starts in an empty
  // room.
  for (const bool roomReturns : {true, false}) {
    SCOPED_TRACE(roomReturns ? "a sala volta" : "a sala não volta");
    members.clear();
    secret = *VoiceRoomSecret::fromChannelKey(ffi, DeviceKeys::newSeed(), server.baseUrl());
    Member& ana = join(/*admitted=*/true);
    Member& bia = join(/*admitted=*/true);
    // Looks the connections up again on each call, because the same check is used after the
    // rejoin, when an earlier pointer might no longer hold.
    const auto negotiated = [&] {
      FakePeerConnection* ab = connectionTo(ana, bia);
      FakePeerConnection* ba = connectionTo(bia, ana);
      return ab && ba && ab->signalingState() == webrtc::SignalingState::stable &&
             ba->signalingState() == webrtc::SignalingState::stable && ab->remoteDescription() &&
             ba->remoteDescription();
    };
    ASSERT_TRUE(waitUntil(negotiated));
    for (auto [from, to] : {std::pair{&ana, &bia}, std::pair{&bia, &ana}}) {
      connectionTo(*from, *to)->raiseState(webrtc::PeerConnectionState::connected);
    }
    ASSERT_EQ(ana.call->status(), MeshCallStatus::active);

    // The network changes: both links go down, then the room loses every socket.
    for (auto [from, to] : {std::pair{&ana, &bia}, std::pair{&bia, &ana}}) {
      // The links go down before the sockets: the grace is for a peer missing from the room while
      // its link is down too.
      connectionTo(*from, *to)->raiseState(webrtc::PeerConnectionState::disconnected);
    }
    server.dropAll();
    ASSERT_TRUE(waitUntil([&] {
      return !ana.call->signaling()->isConnected() && !bia.call->signaling()->isConnected();
    }));
    for (Member* member : {&ana, &bia}) {
      // Losing the room does not end the call or remove the peer: it stays listed while the call
      // shows as connecting.
      EXPECT_EQ(member->call->status(), MeshCallStatus::connecting);
      EXPECT_EQ(member->call->participants().size(), 1);
    }

    if (roomReturns) {
      EXPECT_GE(timers.fireEvery(1s), 2);  // both reconnect after their first back-off
      // Both sides must have admitted each other again before the graces are counted, since the
      // rejoin is what cancels them.
      ASSERT_TRUE(waitUntil([&] {
        return ana.call->signaling()->isAdmitted(bia.account.device.deviceId) &&
               bia.call->signaling()->isAdmitted(ana.account.device.deviceId);
      }));
      EXPECT_EQ(timers.fireEvery(MeshCall::kLeaveGrace), 0);  // the rejoin cancelled the graces
      ASSERT_TRUE(waitUntil(negotiated));
      for (auto [from, to] : {std::pair{&ana, &bia}, std::pair{&bia, &ana}}) {
        connectionTo(*from, *to)->raiseState(webrtc::PeerConnectionState::connected);
      }
      EXPECT_EQ(ana.call->status(), MeshCallStatus::active);
      EXPECT_EQ(bia.call->status(), MeshCallStatus::active);
    } else {
      // The one-second reconnect timers are left unfired in this round, which is what keeps the
      // room away. One grace per side then runs out, two in total.
      EXPECT_EQ(timers.fireEvery(MeshCall::kLeaveGrace), 2);
      for (Member* member : {&ana, &bia}) {
        EXPECT_EQ(member->call->status(), MeshCallStatus::ended);
        // The reason is the same as after a bye, so the notice is what tells the two endings
        // apart.
        EXPECT_EQ(member->call->endReason(), QStringLiteral("desligou"));
        // Its peer left the room with the link down: the page learns why the call ended.
        EXPECT_EQ(member->call->endNotice(), QStringLiteral("A conexão caiu e não voltou. A chamada foi encerrada."));
      }
    }
  }
}

}  // namespace
}  // namespace brindamel
