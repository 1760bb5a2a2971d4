// MeshCall over the fake WebRTC stack: several calls joined by an in-memory room that hands each
// signal over on the next turn of the event loop.
#include "calls/mesh_call.h"

#include "calls_test_support.h"
#include "fake_webrtc.h"

#include <QCoro/QCoroFuture>
#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace brindamel {
namespace {

using testing::FakePeerConnection;
using testing::FakeWebRtcStack;
using testing::ManualTimers;
using webrtc::PeerConnectionState;
using webrtc::SignalingState;
using namespace std::chrono_literals;

void settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

MeshPeerInfo peerInfo(const QString& device, const QString& x, const QString& account, const QString& sid = {}) {
  // The call never reads the list: any signed one does.
  static const SignedDeviceList list = testing::makeTestAccount(BrindamelFFI::instance()).list;
  VoiceBadgeInfo badge{account, device, x, list, QStringLiteral("nome ") + device};
  return MeshPeerInfo{sid.isEmpty() ? QStringLiteral("sid-") + device : sid, badge};
}

class FakeRoom;

// One call's way into the fake room.
class FakeSignaling final : public MeshCallSignaling {
public:
  FakeSignaling(FakeRoom& room, MeshCall& call) : _room(room), _call(call) {}
  void start() override;
  bool send(const QString& deviceId, const Json& signal) override;
  void stop() override;
  bool isAdmitted(const QString& deviceId) const override { return admitted.contains(deviceId); }
  bool isConnected() const override { return connected; }

  QSet<QString> admitted;
  bool connected = false;
  QList<QPair<QString, Json>> sent;

private:
  FakeRoom& _room;
  MeshCall& _call;
};

// Holds the members' calls by device id; a member that is not a call (a scripted peer) only
// records what it is sent.
class FakeRoom {
public:
  struct Member {
    MeshPeerInfo info;
    QPointer<MeshCall> call;
    FakeSignaling* signaling = nullptr;
  };
  std::map<QString, Member> members;
  QObject context;  // deliveries still queued when the room goes are dropped with it
  QList<std::pair<QString, Json>> handedIn;  // every signal sent through the room, with its target

  void deliver(const QString& from, const QString& to, const Json& signal) {
    handedIn.append({to, signal});
    QTimer::singleShot(0, &context, [this, from, to, signal] {
      const auto target = members.find(to);
      const auto source = members.find(from);
      if (target == members.end() || source == members.end() || !target->second.call) return;
      target->second.call->onPeerSignal(source->second.info, signal);
    });
  }
};

void FakeSignaling::start() {}

bool FakeSignaling::send(const QString& deviceId, const Json& signal) {
  if (!admitted.contains(deviceId)) return false;
  sent.append({deviceId, signal});
  _room.deliver(_call.config().deviceKeys.deviceId, deviceId, signal);
  return true;
}

void FakeSignaling::stop() {
  for (const QString& device : admitted) send(device, Json{{"k", "bye"}});
  admitted.clear();
  connected = false;
}

// A device of the test: its call, stack and signalling.
struct Device {
  QString id;
  QString x;
  QString account;
  FakeWebRtcStack* stack = nullptr;  // owned by the call
  FakeSignaling* signaling = nullptr;
  std::unique_ptr<MeshCall> call;

  MeshPeerInfo info() const { return peerInfo(id, x, account); }
};

class CountingTones final : public CallTones {
public:
  explicit CountingTones(int& beeps) : _beeps(beeps) {}
  void dial() override {}
  void ring() override {}
  void hangup() override {}
  void beep() override { ++_beeps; }
  void stop() override {}

private:
  int& _beeps;
};

class MeshCallTest : public ::testing::Test {
protected:
  int beeps = 0;
  qint64 clockMs = 1'000'000;
  ManualTimers timers;
  FakeRoom room;
  std::vector<std::unique_ptr<Device>> devices;

  Device& makeDevice(const QString& id, const QString& x, MeshCallKind kind = MeshCallKind::group,
                     bool startWithVideo = false) {
    auto device = std::make_unique<Device>();
    device->id = id;
    device->x = x;
    device->account = QStringLiteral("conta-") + id;
    MeshCallConfig config;
    config.accountId = device->account;
    config.deviceKeys.deviceId = id;
    config.deviceKeys.x25519PublicHex = x;
    config.kind = kind;
    config.title = QStringLiteral("Sala");
    config.startWithVideo = startWithVideo;
    config.displayName = [](const QString&, const QString& name) { return name; };
    config.iceServersProvider = []() -> QCoro::Task<QList<QVariantMap>> {
      co_return QList<QVariantMap>{{{QStringLiteral("urls"), QStringLiteral("stun:127.0.0.1:3478")}}};
    };
    Device* raw = device.get();
    MeshCallEnvironment environment;
    environment.stackFactory = [raw]() -> std::unique_ptr<webrtc::WebRtcStack> {
      auto stack = std::make_unique<FakeWebRtcStack>();
      raw->stack = stack.get();
      return stack;
    };
    environment.signalingFactory = [this, raw](MeshCall& call) -> std::unique_ptr<MeshCallSignaling> {
      auto signaling = std::make_unique<FakeSignaling>(room, call);
      raw->signaling = signaling.get();
      return signaling;
    };
    environment.timers = &timers;
    environment.nowMs = [this] { return clockMs; };
    environment.tones = [this]() -> std::unique_ptr<CallTones> { return std::make_unique<CountingTones>(beeps); };
    device->call = std::make_unique<MeshCall>(std::move(config), std::move(environment));
    QCoro::waitFor(device->call->start());
    room.members.insert_or_assign(id, FakeRoom::Member{device->info(), device->call.get(), device->signaling});
    devices.push_back(std::move(device));
    return *devices.back();
  }

  // Both devices see each other in the room at the same moment.
  static void meet(Device& a, Device& b) {
    a.signaling->admitted.insert(b.id);
    b.signaling->admitted.insert(a.id);
    a.call->onPeerJoined(b.info());
    b.call->onPeerJoined(a.info());
    settle();
  }

  static FakePeerConnection* connectionTo(Device& device, const QString& peer) {
    return static_cast<FakePeerConnection*>(device.call->connectionOf(peer));
  }

  static int liveConnections(const Device& device) {
    int live = 0;
    for (const auto& connection : device.stack->connections) live += connection && !connection->closed() ? 1 : 0;
    return live;
  }
};

TEST_F(MeshCallTest, OnlyTheLowerKeyOffersSoOneConnectionJoinsEachPair) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"));
  Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"));
  meet(high, low);

  EXPECT_EQ(liveConnections(low), 1);
  EXPECT_EQ(liveConnections(high), 1);
  FakePeerConnection* offering = connectionTo(low, high.id);
  FakePeerConnection* answering = connectionTo(high, low.id);
  ASSERT_TRUE(offering && answering);
  EXPECT_EQ(offering->offerIceRestarts.size(), 1u);
  EXPECT_TRUE(answering->offerIceRestarts.empty());
  EXPECT_EQ(offering->signalingState(), SignalingState::stable);
  EXPECT_EQ(answering->signalingState(), SignalingState::stable);
  // The answering side filled its four slots from the offer and sends its microphone.
  ASSERT_EQ(answering->transceivers().size(), 4);
  EXPECT_TRUE(answering->track(answering->transceivers().first().index));

  offering->raiseState(PeerConnectionState::connected);
  answering->raiseState(PeerConnectionState::connected);
  EXPECT_EQ(low.call->status(), MeshCallStatus::active);
  EXPECT_TRUE(low.call->connectedSince().has_value());
}

TEST_F(MeshCallTest, CandidatesBeforeTheDescriptionWaitForIt) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"));
  Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"));
  low.signaling->admitted.insert(high.id);
  high.signaling->admitted.insert(low.id);
  low.call->onPeerJoined(high.info());
  FakePeerConnection* offering = connectionTo(low, high.id);
  ASSERT_TRUE(offering);
  // The answer has not come: the peer's candidate is held until it has.
  low.call->onPeerSignal(high.info(), Json{{"k", "ice"}, {"c", "candidate:9 1 udp 1 127.0.0.1 6000 typ host"},
                                           {"m", nullptr}, {"i", 0}});
  EXPECT_TRUE(offering->addedCandidates.empty());
  high.call->onPeerJoined(low.info());
  settle();  // the offer and the answer cross
  ASSERT_EQ(offering->addedCandidates.size(), 1u);
  EXPECT_FALSE(offering->addedCandidates.front().sdpMid.has_value());
  EXPECT_EQ(offering->addedCandidates.front().sdpMLineIndex, 0);

  // Local candidates travel with their media id and line.
  offering->raiseCandidate({QStringLiteral("candidate:1 1 udp 1 127.0.0.1 5000 typ host"), QStringLiteral("0"), 0});
  settle();
  FakePeerConnection* answering = connectionTo(high, low.id);
  ASSERT_TRUE(answering);
  ASSERT_EQ(answering->addedCandidates.size(), 1u);
  EXPECT_EQ(answering->addedCandidates.front().sdpMid, QStringLiteral("0"));
}

TEST_F(MeshCallTest, WithoutIceRestartRecoveryBuildsFreshConnectionsOnBothSides) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"));
  Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"));
  meet(low, high);
  QPointer<FakePeerConnection> firstOffering = connectionTo(low, high.id);
  QPointer<FakePeerConnection> firstAnswering = connectionTo(high, low.id);
  firstOffering->raiseState(PeerConnectionState::connected);
  firstAnswering->raiseState(PeerConnectionState::connected);

  // The link fails: the offering side cannot restart ICE, so it offers on a new connection,
  // and the answering side replaces its connection for the new session.
  firstOffering->raiseState(PeerConnectionState::failed);
  settle();
  FakePeerConnection* secondOffering = connectionTo(low, high.id);
  FakePeerConnection* secondAnswering = connectionTo(high, low.id);
  ASSERT_TRUE(secondOffering && secondAnswering);
  EXPECT_NE(secondOffering, firstOffering);
  EXPECT_NE(secondAnswering, firstAnswering);
  EXPECT_TRUE(!firstOffering || firstOffering->closed());
  EXPECT_TRUE(!firstAnswering || firstAnswering->closed());
  EXPECT_EQ(secondOffering->offerIceRestarts, std::vector<bool>{false});
  EXPECT_EQ(secondAnswering->signalingState(), SignalingState::stable);
  EXPECT_EQ(liveConnections(low), 1);
  EXPECT_EQ(liveConnections(high), 1);

  // A renegotiation of the same session reuses the answering connection.
  (void)QCoro::waitFor(low.call->setAudioMode(AudioMode::altaFidelidade));
  settle();
  EXPECT_EQ(connectionTo(high, low.id), secondAnswering);
  EXPECT_TRUE(secondAnswering->remoteDescription()->contains(QStringLiteral("offer")));
}

// A peer whose certificate did not match its description: the link closes with a notice and
// neither side builds a new one, since it would meet the same party.
TEST_F(MeshCallTest, ALinkWhosePeerIdentityIsRejectedClosesWithoutRetrying) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"));
  Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"));
  meet(low, high);
  QPointer<FakePeerConnection> offering = connectionTo(low, high.id);
  ASSERT_TRUE(offering);
  offering->rejectIdentity = true;
  offering->raiseState(PeerConnectionState::failed);
  settle();
  EXPECT_TRUE(!offering || offering->closed());
  EXPECT_EQ(liveConnections(low), 0);
  ASSERT_TRUE(low.call->notice().has_value());
  EXPECT_TRUE(low.call->notice()->contains(QStringLiteral("verificação de segurança")));
}

TEST_F(MeshCallTest, ALeavingPeerKeepsItsConnectedLinkForTwelveSeconds) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"));
  Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"));
  meet(low, high);
  QPointer<FakePeerConnection> offering = connectionTo(low, high.id);
  offering->raiseState(PeerConnectionState::connected);

  // Left and came back within the grace with a new session: the link stays.
  low.signaling->admitted.remove(high.id);
  low.call->onPeerLeft(high.info());
  low.signaling->admitted.insert(high.id);
  low.call->onPeerJoined(peerInfo(high.id, high.x, high.account, QStringLiteral("novo-sid")));
  EXPECT_EQ(timers.fireEvery(MeshCall::kLeaveGrace), 0);  // the rejoin cancelled the grace
  EXPECT_EQ(connectionTo(low, high.id), offering);

  // Left for good and the media stopped: dropped when the grace passes.
  low.signaling->admitted.remove(high.id);
  low.call->onPeerLeft(high.info());
  EXPECT_EQ(low.call->participants().size(), 1);
  offering->raiseState(PeerConnectionState::disconnected);
  EXPECT_EQ(timers.fireEvery(MeshCall::kLeaveGrace), 1);
  EXPECT_TRUE(low.call->participants().isEmpty());
  EXPECT_TRUE(!offering || offering->closed());
  EXPECT_EQ(low.call->status(), MeshCallStatus::connecting);
}

TEST_F(MeshCallTest, RoomWelcomeAndSizeRules) {
  struct Case {
    const char* name;
    MeshCallKind kind;
    int admitted;
    bool ends;
  };
  const Case cases[] = {{"grupo com 7", MeshCallKind::group, 7, false},
                        {"grupo com 8", MeshCallKind::group, 8, true},
                        {"direta com 8", MeshCallKind::direct, 8, false}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& device = makeDevice(QStringLiteral("dev-") + QString::number(index++), QStringLiteral("0f"), c.kind);
    int opened = 0;
    MeshCallConfig& config = const_cast<MeshCallConfig&>(device.call->config());
    config.onOpenedEmptyRoom = [&opened] { ++opened; };
    device.signaling->connected = true;
    device.call->onRoomConnected(true, c.admitted);
    EXPECT_EQ(device.call->status() == MeshCallStatus::ended, c.ends);
    if (c.ends) {
      EXPECT_EQ(device.call->endReason(), QStringLiteral("cheia"));
      EXPECT_EQ(device.call->notice(), QStringLiteral("A sala está cheia (máximo de 8 pessoas)."));
    } else {
      EXPECT_EQ(device.call->status(), MeshCallStatus::waiting);
    }
    EXPECT_EQ(opened, 0);
  }

  // Only the first welcome into an empty room announces it.
  Device& first = makeDevice(QStringLiteral("dev-vazia"), QStringLiteral("0e"));
  int opened = 0;
  const_cast<MeshCallConfig&>(first.call->config()).onOpenedEmptyRoom = [&opened] { ++opened; };
  first.call->onRoomConnected(true, 0);
  first.call->onRoomConnected(true, 0);
  EXPECT_EQ(opened, 1);
}

TEST_F(MeshCallTest, TheCameraGoesOffWhenAFifthParticipantJoins) {
  Device& me = makeDevice(QStringLiteral("dev-0"), QStringLiteral("00"), MeshCallKind::group, /*startWithVideo=*/true);
  ASSERT_TRUE(me.call->cam());
  for (int i = 1; i <= 4; ++i) {
    const QString id = QStringLiteral("dev-") + QString::number(i);
    me.signaling->admitted.insert(id);
    me.call->onPeerJoined(peerInfo(id, QStringLiteral("0") + QString::number(i), QStringLiteral("conta")));
  }
  EXPECT_TRUE(me.call->cam());
  // With four others the camera may not be turned on again once off; a fifth turns it off.
  me.signaling->admitted.insert(QStringLiteral("dev-5"));
  me.call->onPeerJoined(peerInfo(QStringLiteral("dev-5"), QStringLiteral("05"), QStringLiteral("conta")));
  settle();
  EXPECT_FALSE(me.call->cam());
  EXPECT_EQ(me.call->notice(), QStringLiteral("Câmera desligada: com mais de 5 pessoas a sala fica só com voz e tela."));
  EXPECT_EQ(QCoro::waitFor(me.call->setCamera(true)),
            QStringLiteral("Com mais de 5 pessoas a sala fica só com voz e tela."));
}

TEST_F(MeshCallTest, ByeEndsADirectCallButOnlyDropsAGroupMember) {
  for (const MeshCallKind kind : {MeshCallKind::direct, MeshCallKind::group}) {
    SCOPED_TRACE(kind == MeshCallKind::direct ? "direta" : "grupo");
    room.members.clear();
    devices.clear();
    Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"), kind);
    Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"), kind);
    meet(low, high);
    QCoro::waitFor(high.call->leave());
    settle();
    EXPECT_TRUE(low.call->participants().isEmpty());
    if (kind == MeshCallKind::direct) {
      EXPECT_EQ(low.call->status(), MeshCallStatus::ended);
      EXPECT_EQ(low.call->endReason(), QStringLiteral("desligou"));
    } else {
      EXPECT_NE(low.call->status(), MeshCallStatus::ended);
    }
    EXPECT_EQ(high.call->endReason(), std::nullopt);
  }
}

TEST_F(MeshCallTest, RadioStateFromAPeerBeepsOnEveryChangeOfTalking) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"));
  low.signaling->admitted.insert(QStringLiteral("dev-b"));
  const MeshPeerInfo peer = peerInfo(QStringLiteral("dev-b"), QStringLiteral("0b"), QStringLiteral("conta-b"));
  low.call->onPeerJoined(peer);

  // The microphone follows push-to-talk in radio mode.
  low.call->setRadioMode(true);
  EXPECT_FALSE(low.call->microphoneTrack()->enabled());
  EXPECT_EQ(beeps, 0);
  low.call->pushToTalk(true);
  EXPECT_EQ(beeps, 1);
  EXPECT_TRUE(low.call->microphoneTrack()->enabled());
  const Json& lastState = low.signaling->sent.back().second;
  EXPECT_EQ(lastState["k"], "state");
  EXPECT_EQ(lastState["mic"], true);
  EXPECT_EQ(lastState["radio"], true);
  low.call->pushToTalk(false);
  EXPECT_FALSE(low.call->microphoneTrack()->enabled());
  EXPECT_EQ(beeps, 2);

  // A peer starting and stopping to talk on the radio beeps each time; a repeat does not.
  low.call->onPeerSignal(peer, Json{{"k", "state"}, {"radio", true}});
  EXPECT_TRUE(low.call->participant(peer.badge.deviceId)->mic);  // no "mic" counts as on
  EXPECT_EQ(beeps, 3);
  low.call->onPeerSignal(peer, Json{{"k", "state"}, {"radio", true}});
  EXPECT_EQ(beeps, 3);
  low.call->onPeerSignal(peer, Json{{"k", "state"}, {"mic", false}, {"radio", true}});
  EXPECT_FALSE(low.call->participant(peer.badge.deviceId)->mic);
  EXPECT_EQ(beeps, 4);
}

Json candidate(int n, const std::string& padding = {}) {
  return Json{{"k", "ice"},
              {"c", "candidate:" + std::to_string(n) + " 1 udp 1 127.0.0.1 " + std::to_string(5000 + n) + " typ host" + padding},
              {"m", "0"},
              {"i", 0}};
}

TEST_F(MeshCallTest, APeerFloodingCandidatesBeforeTheAnswerCannotGrowTheQueue) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"));
  Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"));
  low.signaling->admitted.insert(high.id);
  high.signaling->admitted.insert(low.id);
  low.call->onPeerJoined(high.info());
  FakePeerConnection* offering = connectionTo(low, high.id);
  ASSERT_TRUE(offering);

  // A line far longer than any real candidate is dropped; of the rest only the cap is kept.
  low.call->onPeerSignal(high.info(), candidate(0, std::string(std::size_t(MeshCall::kMaxCandidateBytes), 'x')));
  for (int i = 1; i <= 1000; ++i) low.call->onPeerSignal(high.info(), candidate(i));
  high.call->onPeerJoined(low.info());
  settle();
  ASSERT_EQ(offering->addedCandidates.size(), MeshCall::kMaxPendingIce);
  EXPECT_TRUE(offering->addedCandidates.front().candidate.startsWith(QStringLiteral("candidate:1 ")));
  EXPECT_TRUE(offering->addedCandidates.back().candidate.startsWith(QStringLiteral("candidate:64 ")));
}

TEST_F(MeshCallTest, NewSessionsAPeerAsksForWaitTheirTurn) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"));
  Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"));
  meet(low, high);

  // The answering side asks for ICE restarts in a loop: the offering side builds a burst of
  // fresh connections, then one per interval, whatever the number asked meanwhile.
  const std::size_t offered = low.stack->connections.size();
  for (int i = 0; i < 20; ++i) low.call->onPeerSignal(high.info(), Json{{"k", "reneg"}, {"ice", true}});
  settle();
  EXPECT_EQ(low.stack->connections.size(), offered + MeshCall::kFreshBurst);
  EXPECT_EQ(timers.fireEvery(MeshCall::kFreshInterval), 1);
  settle();
  EXPECT_EQ(low.stack->connections.size(), offered + MeshCall::kFreshBurst + 1);
  clockMs += 10 * MeshCall::kFreshInterval.count();  // the budget refills with time
  low.call->onPeerSignal(high.info(), Json{{"k", "reneg"}, {"ice", true}});
  EXPECT_EQ(low.stack->connections.size(), offered + MeshCall::kFreshBurst + 2);

  // The offering side sends offers for ever new sessions: the answering side answers a burst,
  // then only the latest one waiting, on its turn.
  room.members.clear();  // nothing more crosses on its own
  timers.fireEvery(MeshCall::kFreshInterval);  // what still waits on either side
  settle();
  FakePeerConnection* answering = connectionTo(high, low.id);
  ASSERT_TRUE(answering && answering->remoteDescription());
  clockMs += 10 * MeshCall::kFreshInterval.count();
  const QString base = *answering->remoteDescription();
  const std::size_t answered = high.stack->connections.size();
  for (int i = 0; i < 20; ++i) {
    QString sdp = base;
    sdp.replace(QStringLiteral("a=ice-ufrag:"), QStringLiteral("a=ice-ufrag:novo%1").arg(i));
    high.call->onPeerSignal(low.info(), Json{{"k", "offer"}, {"sdp", sdp.toStdString()}});
  }
  settle();
  EXPECT_EQ(high.stack->connections.size(), answered + MeshCall::kFreshBurst);
  EXPECT_EQ(timers.fireEvery(MeshCall::kFreshInterval), 1);
  settle();
  ASSERT_EQ(high.stack->connections.size(), answered + MeshCall::kFreshBurst + 1);
  EXPECT_TRUE(connectionTo(high, low.id)->remoteDescription()->contains(QStringLiteral("a=ice-ufrag:novo19")));
}

TEST_F(MeshCallTest, APeerTogglingItsWishesReachesTheEncodersOncePerDelay) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"), MeshCallKind::group, /*startWithVideo=*/true);
  Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"));
  meet(low, high);
  FakePeerConnection* offering = connectionTo(low, high.id);
  ASSERT_TRUE(offering);
  offering->raiseState(PeerConnectionState::connected);
  const int camera = offering->transceivers().at(1).index;
  const auto applied = [&] { return offering->sendParameters(camera).maxBitrateKbps; };
  const auto before = applied();

  const auto wish = [](const char* cam) {
    return Json{{"k", "state"}, {"cam", true}, {"want", Json{{"cam", cam}, {"screen", nullptr}}}};
  };
  for (int i = 0; i < 50; ++i) low.call->onPeerSignal(high.info(), wish(i % 2 ? "maxima" : "economia"));
  low.call->onPeerSignal(high.info(), wish("economia"));
  EXPECT_EQ(applied(), before);  // nothing rebuilt yet
  EXPECT_EQ(timers.fireEvery(MeshCall::kWishDelay), 1);
  const auto economia = applied();
  EXPECT_NE(economia, before);
  // The same wish again changes nothing and starts no wait.
  low.call->onPeerSignal(high.info(), wish("economia"));
  EXPECT_EQ(timers.fireEvery(MeshCall::kWishDelay), 0);
  EXPECT_EQ(applied(), economia);
}


QCoro::Task<void> untilDone(QFuture<void> loading) { co_await loading; }

// Calls placed while the media engine still loads (off the UI thread, the first time) wait for
// that one load: none makes its stack before it is done, and one that ended meanwhile makes none.
TEST_F(MeshCallTest, CallsPlacedWhileTheMediaEngineLoadsWaitForIt) {
  QPromise<void> load;
  load.start();
  const QFuture<void> loading = load.future();
  int made = 0;
  std::vector<std::unique_ptr<MeshCall>> calls;
  std::vector<QCoro::Task<void>> starts;
  for (int i = 0; i < 3; ++i) {
    MeshCallConfig config;
    config.accountId = QStringLiteral("conta-%1").arg(i);
    config.deviceKeys.deviceId = QStringLiteral("dev-%1").arg(i);
    config.deviceKeys.x25519PublicHex = QStringLiteral("0%1").arg(i);
    config.kind = MeshCallKind::direct;
    MeshCallEnvironment environment;
    environment.stackFactory = webrtc::WebRtcStackFactory(
        [&made]() -> std::unique_ptr<webrtc::WebRtcStack> {
          ++made;
          return std::make_unique<FakeWebRtcStack>();
        },
        [loading] { return untilDone(loading); });
    environment.signalingFactory = [this](MeshCall& call) -> std::unique_ptr<MeshCallSignaling> {
      return std::make_unique<FakeSignaling>(room, call);
    };
    environment.timers = &timers;
    environment.nowMs = [this] { return clockMs; };
    calls.push_back(std::make_unique<MeshCall>(std::move(config), std::move(environment)));
    starts.push_back(calls.back()->start());
  }
  settle();
  QCoro::waitFor(calls[2]->leave());
  settle();
  EXPECT_EQ(made, 0);
  for (const auto& call : calls) EXPECT_FALSE(call->microphoneTrack());

  load.finish();
  for (int i = 0; i < 100 && made < 2; ++i) settle();
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(calls[0]->microphoneTrack());
  EXPECT_TRUE(calls[1]->microphoneTrack());
  EXPECT_FALSE(calls[2]->microphoneTrack());
  EXPECT_EQ(calls[2]->status(), MeshCallStatus::ended);
}


// What a call page shows of a call: each notice that arrives while the call runs.
struct ShownNotices {
  explicit ShownNotices(MeshCall& call) {
    QObject::connect(&call, &MeshCall::changed, &context, [this, &call] {
      if (call.status() == MeshCallStatus::ended) return;
      if (auto notice = call.takeNotice()) shown.append(*notice);
    });
  }
  QObject context;
  QStringList shown;
};

const QString kNeverConnected = QStringLiteral("Não foi possível conectar a chamada.");
const QString kWentDown = QStringLiteral("A conexão caiu e não voltou. A chamada foi encerrada.");

TEST_F(MeshCallTest, ALinkThatNeverConnectsEndsTheCallWithAReasonAndTellsThePeerWhy) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"), MeshCallKind::direct);
  // The other device answers nothing: no path between them.
  const MeshPeerInfo high = peerInfo(QStringLiteral("dev-b"), QStringLiteral("0b"), QStringLiteral("conta-dev-b"));
  room.members.insert_or_assign(high.badge.deviceId, FakeRoom::Member{high, nullptr, nullptr});
  low.signaling->admitted.insert(high.badge.deviceId);
  low.signaling->connected = true;
  ShownNotices page(*low.call);
  // Waiting alone in the room is not a failure: nobody is there to connect to.
  EXPECT_EQ(timers.fireEvery(MeshCall::kConnectLimit), 0);

  low.call->onPeerJoined(high);
  settle();
  connectionTo(low, high.badge.deviceId)->raiseState(PeerConnectionState::failed);
  settle();
  EXPECT_NE(low.call->status(), MeshCallStatus::ended);
  ASSERT_EQ(timers.fireEvery(MeshCall::kConnectLimit), 1);
  settle();
  EXPECT_EQ(low.call->status(), MeshCallStatus::ended);
  EXPECT_EQ(low.call->endReason(), QStringLiteral("falha"));
  EXPECT_EQ(page.shown, QStringList{kNeverConnected});
  EXPECT_EQ(low.call->endNotice(), kNeverConnected) << "taken as a notice, the reason stays for the page";
  // The first goodbye says why, so that the other side ends in the same words.
  const auto bye = std::find_if(room.handedIn.begin(), room.handedIn.end(),
                                [](const auto& sent) { return sent.second.value("k", "") == "bye"; });
  ASSERT_NE(bye, room.handedIn.end());
  EXPECT_EQ(bye->first, high.badge.deviceId);
  EXPECT_EQ(bye->second.value("reason", ""), "falha");
}

TEST_F(MeshCallTest, APeerGivingUpEndsAOneToOneCallInTheSameWordsAndOnlyLeavesAGroup) {
  struct Case {
    MeshCallKind kind;
    const char* reason;
    std::optional<QString> shown;
    QString endReason;
  };
  const Case cases[] = {
      {MeshCallKind::direct, "falha", kNeverConnected, QStringLiteral("falha")},
      {MeshCallKind::direct, "queda", kWentDown, QStringLiteral("queda")},
      {MeshCallKind::direct, "outra", std::nullopt, QStringLiteral("desligou")},  // a plain goodbye
      {MeshCallKind::group, "falha", std::nullopt, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    room.members.clear();
    devices.clear();
    Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"), c.kind);
    Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"), c.kind);
    meet(low, high);
    ShownNotices page(*low.call);
    low.call->onPeerSignal(high.info(), Json{{"k", "bye"}, {"reason", c.reason}});
    settle();
    EXPECT_TRUE(low.call->participants().isEmpty());
    EXPECT_EQ(page.shown, c.shown ? QStringList{*c.shown} : QStringList{});
    EXPECT_EQ(low.call->endNotice(), c.shown);
    if (c.endReason.isEmpty()) {
      EXPECT_NE(low.call->status(), MeshCallStatus::ended);
    } else {
      EXPECT_EQ(low.call->status(), MeshCallStatus::ended);
      EXPECT_EQ(low.call->endReason(), c.endReason);
    }
  }
}

TEST_F(MeshCallTest, ALinkThatGoesSilentShowsConnectingAndEndsBothSidesWhenItStaysDown) {
  Device& low = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"), MeshCallKind::direct);
  Device& high = makeDevice(QStringLiteral("dev-b"), QStringLiteral("0b"), MeshCallKind::direct);
  low.signaling->connected = high.signaling->connected = true;
  meet(low, high);
  FakePeerConnection* offering = connectionTo(low, high.id);
  offering->raiseState(PeerConnectionState::connected);
  connectionTo(high, low.id)->raiseState(PeerConnectionState::connected);
  ShownNotices lowPage(*low.call);
  ShownNotices highPage(*high.call);
  const auto poll = [&](quint64 received, qint64 laterMs) {
    clockMs += laterMs;
    offering->nextStats.bytesReceived = received;
    timers.fireEvery(MeshCall::kStatsInterval);
    settle();
  };
  const auto peerState = [&] { return low.call->participant(high.id)->connectionState; };

  // Media flows, then nothing arrives while the stack still says connected.
  poll(1000, 900);
  poll(2000, 900);
  EXPECT_EQ(low.call->status(), MeshCallStatus::active);
  poll(2000, MeshCall::kStallAfter.count() - 900);
  EXPECT_EQ(peerState(), PeerConnectionState::connected);
  poll(2000, 900);
  EXPECT_NE(peerState(), PeerConnectionState::connected) << "a silent link still shows as connected";
  EXPECT_EQ(low.call->status(), MeshCallStatus::waiting);
  // It comes back before the limit: the call goes on as before.
  poll(3000, 900);
  EXPECT_EQ(peerState(), PeerConnectionState::connected);
  EXPECT_EQ(low.call->status(), MeshCallStatus::active);
  EXPECT_EQ(timers.fireEvery(MeshCall::kConnectLimit), 0);

  // It goes down and stays down: the call ends on this side with the reason, and the other
  // side, whose stack noticed nothing yet, ends in the same words.
  offering->raiseState(PeerConnectionState::disconnected);
  ASSERT_EQ(timers.fireEvery(MeshCall::kConnectLimit), 1);
  settle();
  EXPECT_EQ(low.call->status(), MeshCallStatus::ended);
  EXPECT_EQ(low.call->endReason(), QStringLiteral("queda"));
  EXPECT_EQ(lowPage.shown, QStringList{kWentDown});
  EXPECT_EQ(high.call->status(), MeshCallStatus::ended);
  EXPECT_EQ(high.call->endReason(), QStringLiteral("queda"));
  EXPECT_EQ(highPage.shown, QStringList{kWentDown});
  EXPECT_EQ(low.call->endNotice(), kWentDown);
  EXPECT_EQ(high.call->endNotice(), kWentDown);
}


// A call that ends while a camera opens for it (turned on, or reopened for a new quality) lets go
// of its media engine at once, though its object stays, and keeps no capture running.
TEST_F(MeshCallTest, ACallEndedWhileItsCameraOpensLetsGoOfItsMediaEngine) {
  struct Case {
    const char* name;
    bool reopen;  // the camera runs already and opens again for a new quality
  };
  for (const Case& c : {Case{"turned on", false}, Case{"new quality", true}}) {
    SCOPED_TRACE(c.name);
    room.members.clear();
    devices.clear();
    Device& device = makeDevice(QStringLiteral("dev-a"), QStringLiteral("0a"));
    if (c.reopen) {
      ASSERT_FALSE(QCoro::waitFor(device.call->setCamera(true)).has_value());
    }
    // Only the stack (and an open under way) holds the gate besides this test: once the open is
    // over, its count tells whether the stack lives.
    auto gate = std::make_shared<FakeWebRtcStack::SlowOpen>();
    gate->delay = 300ms;
    device.stack->slowCamera = gate;
    const std::vector<std::weak_ptr<testing::FakeMediaTrack>> opened = device.stack->openedTracks;
    ASSERT_FALSE(opened.empty());
    QObject context;
    bool done = false;
    if (c.reopen) {
      QCoro::connect(device.call->setSendQuality(VideoSource::camera, VideoQuality::economia), &context,
                     [&done] { done = true; });
    } else {
      QCoro::connect(device.call->setCamera(true), &context, [&done](std::optional<QString>) { done = true; });
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->opening == 1; }, 10000));

    QCoro::waitFor(device.call->leave());
    device.stack = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 10000));
    EXPECT_EQ(gate->opening, 0);
    EXPECT_EQ(gate.use_count(), 1) << "the ended call still holds its media engine";
    for (const auto& weak : opened) {
      const auto track = weak.lock();
      EXPECT_TRUE(!track || track->stopped()) << "a capture of the ended call still runs";
    }
    EXPECT_FALSE(device.call->microphoneTrack());
  }
}

}  // namespace
}  // namespace brindamel
