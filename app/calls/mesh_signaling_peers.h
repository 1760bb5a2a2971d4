// The admitted peers of a call's voice room and the checks every signal from them passes.
//
// A signal travels as the packet {"type":"voice_sig","r":room id,"fs":sender sid,"to":recipient
// sid,"q":sequence,"m":signal}, sealed per recipient device. The room is an untrusted meeting
// point: the envelope proves the sending device, and the packet binds the signal to this room,
// to both sessions, to a five-minute window and to a rising sequence, so nothing the room
// replays, reorders or redirects is taken.
#pragma once

#include "calls/voice_badge.h"
#include "core/strict_json.h"
#include "protocol/sealed_envelope.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace brindamel {

// An admitted device of the room and its current session there.
struct MeshPeerInfo {
  QString sid;
  VoiceBadgeInfo badge;
};

// The packet of one signal, keys in wire order.
Json voiceSignalPacket(const QString& roomId, const QString& fromSid, const QString& toSid,
                       qint64 sequence, const Json& signal);

class MeshSignalingPeers {
public:
  // A signal whose envelope is further than this from now, either way, is dropped.
  static constexpr qint64 kMaxSignalAgeMs = 300'000;

  // Stores an admitted badge announced for session `sid`, keyed by its device id. Gives the
  // stored peer when the device is new or came back under a new session (its sequence starts
  // over); nullopt for a repeated announcement of the same session, which changes nothing but
  // the badge.
  std::optional<MeshPeerInfo> admit(const QString& sid, const VoiceBadgeInfo& badge);

  // Removes the peer present under `sid` and gives it; nullopt when none is.
  std::optional<MeshPeerInfo> removeSession(const QString& sid);
  // Removes every peer, giving them in admission order.
  QList<MeshPeerInfo> clear();

  const MeshPeerInfo* bySession(const QString& sid) const;
  const MeshPeerInfo* byDevice(const QString& deviceId) const;
  QList<MeshPeerInfo> all() const;
  qsizetype size() const { return qsizetype(_peers.size()); }

  // The signal object "m" of `opened`, which arrived from `peer`'s session, when the envelope's
  // device and account are the peer's, the packet names this room, the peer's session and
  // `mySid`, it was sealed within five minutes of `nowMs` and its "q" is above every sequence
  // already taken from that device (which it then becomes). nullopt drops the signal.
  std::optional<Json> accept(const MeshPeerInfo& peer, const OpenedPacket& opened,
                             const QString& roomId, const QString& mySid, qint64 nowMs);

private:
  std::vector<std::pair<QString, MeshPeerInfo>> _peers;  // device id -> peer, admission order
  QHash<QString, qint64> _lastSeq;                       // device id -> last sequence taken
};

}  // namespace brindamel
