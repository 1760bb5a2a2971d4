#include "stage_call_fixture.h"

#include "calls_test_support.h"
#include "fake_webrtc.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <map>
#include <QSet>

namespace brindamel::testing {

void processEventsFor(int ms) {
  QElapsedTimer timer;
  timer.start();
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  } while (timer.elapsed() < ms);
}

namespace {

class AdmittingSignaling final : public MeshCallSignaling {
 public:
  void start() override {}
  bool send(const QString& deviceId, const Json&) override { return admitted.contains(deviceId); }
  void stop() override { admitted.clear(); }
  bool isAdmitted(const QString& deviceId) const override { return admitted.contains(deviceId); }
  bool isConnected() const override { return true; }
  QSet<QString> admitted;
};

class QuietTones final : public CallTones {
 public:
  void dial() override {}
  void ring() override {}
  void hangup() override {}
  void beep() override {}
  void stop() override {}
};

}  // namespace

struct StageCall::Room {
  AdmittingSignaling* signaling = nullptr;
  std::map<QString, MeshPeerInfo> peers;
  SignedDeviceList list;
};

StageCall::StageCall(MeshCallKind kind, bool withCamera)
    : _room(std::make_unique<Room>(Room{nullptr, {}, makeTestAccount(BrindamelFFI::instance()).list})) {
  MeshCallConfig config;
  config.accountId = QStringLiteral("conta-eu");
  config.deviceKeys.deviceId = QStringLiteral("dev-eu");
  // Sorts below every scripted peer, so this device makes the offer (and the link) at once.
  config.deviceKeys.x25519PublicHex = QStringLiteral("00");
  config.kind = kind;
  config.title = kind == MeshCallKind::group ? QStringLiteral("Família") : QStringLiteral("Ana Souza");
  config.startWithVideo = withCamera;
  config.displayName = [](const QString&, const QString& name) { return name; };
  config.iceServersProvider = []() -> QCoro::Task<QList<QVariantMap>> { co_return QList<QVariantMap>{}; };
  MeshCallEnvironment environment;
  environment.stackFactory = []() -> std::unique_ptr<webrtc::WebRtcStack> {
    return std::make_unique<FakeWebRtcStack>();
  };
  Room* room = _room.get();
  environment.signalingFactory = [room](MeshCall&) -> std::unique_ptr<MeshCallSignaling> {
    auto signaling = std::make_unique<AdmittingSignaling>();
    room->signaling = signaling.get();
    return signaling;
  };
  environment.tones = []() -> std::unique_ptr<CallTones> { return std::make_unique<QuietTones>(); };
  _call = std::make_unique<MeshCall>(std::move(config), std::move(environment));
  QCoro::waitFor(_call->start());
}

StageCall::~StageCall() { _call->dispose(); }

void StageCall::join(const QString& deviceId, const QString& name) {
  VoiceBadgeInfo badge{QStringLiteral("conta-") + deviceId, deviceId, QStringLiteral("f") + QString::number(_room->peers.size()),
                       _room->list, name};
  MeshPeerInfo info{QStringLiteral("sid-") + deviceId, badge};
  _room->peers.insert_or_assign(deviceId, info);
  _room->signaling->admitted.insert(deviceId);
  _call->onPeerJoined(info);
  processEventsFor(20);
}

void StageCall::state(const QString& deviceId, bool mic, bool radio, bool cam, bool screen) {
  _call->onPeerSignal(_room->peers.at(deviceId),
                      Json{{"k", "state"}, {"mic", mic}, {"radio", radio}, {"cam", cam}, {"screen", screen}});
  processEventsFor(20);
}

void StageCall::connect(const QString& deviceId) { linkState(deviceId, webrtc::PeerConnectionState::connected); }

void StageCall::linkState(const QString& deviceId, webrtc::PeerConnectionState state) {
  auto* link = static_cast<FakePeerConnection*>(_call->connectionOf(deviceId));
  if (!link) return;
  link->raiseState(state);
  processEventsFor(20);
}

namespace {

// The transceiver of a link's video slot (1: camera, 2: screen), or -1.
int transceiverOf(FakePeerConnection& link, int slot) {
  int found = -1;
  for (const webrtc::TransceiverInfo& info : link.transceivers()) {
    if (info.mid == QString::number(slot) || (info.mid.isEmpty() && info.index == slot)) found = info.index;
  }
  return found;
}

}  // namespace

void StageCall::screenArrives(const QString& deviceId) {
  auto* link = static_cast<FakePeerConnection*>(_call->connectionOf(deviceId));
  if (!link) return;
  link->raiseRemoteTrack(transceiverOf(*link, 2),
                         std::make_shared<FakeMediaTrack>(QStringLiteral("tela-") + deviceId, webrtc::MediaKind::video, 1080));
  processEventsFor(20);
}

std::shared_ptr<FakeMediaTrack> StageCall::cameraArrives(const QString& deviceId, int height) {
  auto* link = static_cast<FakePeerConnection*>(_call->connectionOf(deviceId));
  if (!link) return nullptr;
  auto track = std::make_shared<FakeMediaTrack>(QStringLiteral("cam-") + deviceId, webrtc::MediaKind::video, height);
  track->setRemote(true);
  link->raiseRemoteTrack(transceiverOf(*link, 1), track);
  return track;
}

}  // namespace brindamel::testing
