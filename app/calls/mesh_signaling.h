// MeshSignaling: connects one call to its voice room and carries the call's signals between
// devices. The room is an untrusted meeting point: who a session belongs to is proven by its
// sealed badge and the call's admission rule, and every signal travels sealed to one device as
// {"type":"voice_sig","r","fs","to","q","m"}, checked for room, both sessions, freshness and a
// rising sequence (see MeshSignalingPeers).
#pragma once

#include "calls/mesh_call.h"
#include "calls/mesh_signaling_peers.h"
#include "calls/voice_room_client.h"

#include <QObject>

#include <functional>
#include <memory>

namespace brindamel {

class MeshSignaling final : public QObject, public MeshCallSignaling {
  Q_OBJECT

public:
  // The badge is announced again this often, far inside its 12-hour limit.
  static constexpr std::chrono::seconds kHelloInterval{1800};
  // Lets the byes leave before the room connection closes.
  static constexpr std::chrono::milliseconds kCloseDelay{300};

  MeshSignaling(MeshCall& call, PushTimerSource* timers = nullptr, std::function<qint64()> nowMs = {});
  ~MeshSignaling() override;

  void start() override;
  bool send(const QString& deviceId, const Json& signal) override;
  void stop() override;
  bool isAdmitted(const QString& deviceId) const override { return _peers.byDevice(deviceId) != nullptr; }
  bool isConnected() const override { return _client && _client->connected(); }

  const MeshSignalingPeers& peers() const { return _peers; }

private:
  void _hello();
  void _onWelcome(const QString& sid, const QList<VoiceRoomPeer>& present);
  void _consider(const QString& sid, const QString& sealedBadge);
  void _onLeave(const QString& sid);
  void _onConnection(bool connected);
  void _onSignal(const QString& fromSid, const QString& envelope);
  qint64 _now() const;

  MeshCall& _call;
  PushTimerSource& _timers;
  std::function<qint64()> _nowMs;
  std::unique_ptr<VoiceRoomClient> _client;
  std::unique_ptr<PushTimer> _helloTimer;
  MeshSignalingPeers _peers;
  qint64 _seq = 0;
  bool _stopped = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace brindamel
