#include "calls/mesh_signaling.h"

#include "calls/voice_badge.h"
#include "protocol/sealed_envelope.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QPointer>
#include <QTimer>

namespace brindamel {

MeshSignaling::MeshSignaling(MeshCall& call, PushTimerSource* timers, std::function<qint64()> nowMs)
    : _call(call), _timers(timers ? *timers : qtPushTimers()), _nowMs(std::move(nowMs)) {}

MeshSignaling::~MeshSignaling() {
  // Nothing reaches the call from here on: it may be going away itself. The client drops its
  // callbacks before it closes.
  _stopped = true;
  _client.reset();
}

qint64 MeshSignaling::_now() const { return _nowMs ? _nowMs() : QDateTime::currentMSecsSinceEpoch(); }

void MeshSignaling::start() {
  if (_stopped || _client) return;
  const VoiceRoomSecret& secret = _call.config().secret;
  // The room connection outlives this object by the close delay: its events reach this object
  // only while it lives and has not stopped.
  std::weak_ptr<bool> alive = _alive;
  const auto guard = [this, alive] { return !alive.expired() && !_stopped; };
  VoiceRoomClient::Callbacks callbacks;
  callbacks.onConnection = [this, guard](bool connected) {
    if (guard()) _onConnection(connected);
  };
  callbacks.onWelcome = [this, guard](const QString& sid, const QList<VoiceRoomPeer>& peers) {
    if (guard()) _onWelcome(sid, peers);
  };
  callbacks.onJoin = [this, guard](const VoiceRoomPeer& peer) {
    if (guard()) _consider(peer.sid, peer.badge);
  };
  callbacks.onLeave = [this, guard](const QString& sid) {
    if (guard()) _onLeave(sid);
  };
  callbacks.onSignal = [this, guard](const QString& from, const QString& data) {
    if (guard()) _onSignal(from, data);
  };
  callbacks.onFull = [this, guard] {
    if (guard()) _call.onRoomFull();
  };
  _client = std::make_unique<VoiceRoomClient>(secret.relayUrl, secret.roomId, std::move(callbacks),
                                              VoiceRoomClient::Mode::participant, _timers);
  _helloTimer = _timers.start(kHelloInterval, PushTimerSource::Repeat::periodic, [this] { _hello(); });
}

void MeshSignaling::_hello() {
  if (!_client || !_client->sid()) return;
  const MeshCallConfig& config = _call.config();
  if (config.bridge == nullptr || !config.myDeviceList) return;
  const auto badge = VoiceBadge::create(*config.bridge, config.accountId, config.deviceKeys, config.myDeviceList(),
                                        config.myName ? config.myName() : QString(), config.secret,
                                        *_client->sid(), _now());
  if (badge) _client->hello(*badge);
}

void MeshSignaling::_onWelcome(const QString&, const QList<VoiceRoomPeer>& present) {
  _hello();
  const std::weak_ptr<bool> alive = _alive;
  // The call may leave, and so stop or delete this, on any of the calls below.
  const QList<VoiceRoomPeer> peers = present;
  for (const VoiceRoomPeer& peer : peers) {
    _consider(peer.sid, peer.badge);
    if (alive.expired() || _stopped) return;
  }
  _call.onRoomConnected(true, int(_peers.size()));
}

void MeshSignaling::_consider(const QString& sid, const QString& sealedBadge) {
  if (_stopped) return;
  const MeshCallConfig& config = _call.config();
  if (config.bridge == nullptr) return;
  const auto badge = VoiceBadge::open(*config.bridge, sealedBadge, config.secret, sid, _now());
  if (!badge) {
    qInfo().noquote() << QStringLiteral("[Chamada] Crachá inválido na sala (sid ") + sid + QStringLiteral("): ignorado");
    return;
  }
  if (badge->deviceId == config.deviceKeys.deviceId) return;
  if (config.admit && !config.admit(*badge)) {
    qInfo().noquote() << QStringLiteral("[Chamada] ") + badge->account.left(8) +
                             QStringLiteral(" não pode estar nesta sala: ignorado");
    return;
  }
  if (const auto joined = _peers.admit(sid, *badge)) _call.onPeerJoined(*joined);
}

void MeshSignaling::_onLeave(const QString& sid) {
  if (const auto left = _peers.removeSession(sid)) _call.onPeerLeft(*left);
}

void MeshSignaling::_onConnection(bool connected) {
  if (connected) return;
  const std::weak_ptr<bool> alive = _alive;
  // The peers are taken out first and this is checked after every call: a call that ends on one
  // of them stops this, or deletes it.
  const QList<MeshPeerInfo> left = _peers.clear();
  for (const MeshPeerInfo& peer : left) {
    _call.onPeerLeft(peer, MeshCall::PeerGone::roomLost);
    if (alive.expired() || _stopped) return;
  }
  _call.updateStatus();
}

bool MeshSignaling::send(const QString& deviceId, const Json& signal) {
  const MeshPeerInfo* peer = _peers.byDevice(deviceId);
  if (!peer || !_client || !_client->sid()) return false;
  const qint64 q = _seq++;
  const MeshCallConfig& config = _call.config();
  if (config.bridge == nullptr || !config.myDeviceList) return false;
  const Json packet = voiceSignalPacket(config.secret.roomId, *_client->sid(), peer->sid, q, signal);
  const auto envelope = SecureEnvelope::seal(*config.bridge, config.accountId, config.deviceKeys,
                                             config.myDeviceList(), packet, peer->badge.deviceX);
  if (!envelope) return false;
  return _client->signal(peer->sid, *envelope);
}

void MeshSignaling::_onSignal(const QString& fromSid, const QString& envelope) {
  if (_stopped) return;
  const MeshPeerInfo* peer = _peers.bySession(fromSid);
  if (!peer || !_client || !_client->sid()) return;
  const MeshCallConfig& config = _call.config();
  if (config.bridge == nullptr) return;
  const auto opened = SecureEnvelope::open(*config.bridge, config.deviceKeys, envelope);
  if (!opened) return;
  const MeshPeerInfo sender = *peer;
  const auto signal = _peers.accept(sender, *opened, config.secret.roomId, *_client->sid(), _now());
  if (signal) _call.onPeerSignal(sender, *signal);
}

void MeshSignaling::stop() {
  if (_stopped) return;
  for (const MeshPeerInfo& peer : _peers.all()) send(peer.badge.deviceId, Json{{"k", "bye"}});
  _stopped = true;
  _helloTimer.reset();
  if (_client) {
    // Detached at once, closed once the byes had time to leave. The application holds it
    // meanwhile: a quit within that moment runs no more timers, and it would be left behind.
    VoiceRoomClient* client = _client.release();
    client->setParent(QCoreApplication::instance());
    QTimer::singleShot(kCloseDelay, client, [client] {
      client->close();
      client->deleteLater();
    });
  }
  _peers.clear();
}

}  // namespace brindamel
