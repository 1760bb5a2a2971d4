#include "calls/mesh_signaling_peers.h"

#include <algorithm>

namespace brindamel {

namespace {

std::optional<QString> textMember(const Json& object, std::string_view key) {
  const Json* value = jsonMember(object, key);
  if (value == nullptr) return std::nullopt;
  return jsonText(*value);
}

}  // namespace

Json voiceSignalPacket(const QString& roomId, const QString& fromSid, const QString& toSid,
                       qint64 sequence, const Json& signal) {
  return Json{{"type", "voice_sig"},          {"r", roomId.toStdString()},
              {"fs", fromSid.toStdString()},  {"to", toSid.toStdString()},
              {"q", sequence},                {"m", signal}};
}

std::optional<MeshPeerInfo> MeshSignalingPeers::admit(const QString& sid,
                                                      const VoiceBadgeInfo& badge) {
  const auto it = std::find_if(_peers.begin(), _peers.end(),
                               [&](const auto& entry) { return entry.first == badge.deviceId; });
  if (it == _peers.end()) {
    _peers.emplace_back(badge.deviceId, MeshPeerInfo{sid, badge});
  } else {
    const bool sameSession = it->second.sid == sid;
    it->second = MeshPeerInfo{sid, badge};
    if (sameSession) return std::nullopt;
  }
  // A new session starts a new sequence.
  _lastSeq.remove(badge.deviceId);
  return MeshPeerInfo{sid, badge};
}

std::optional<MeshPeerInfo> MeshSignalingPeers::removeSession(const QString& sid) {
  const auto it = std::find_if(_peers.begin(), _peers.end(),
                               [&](const auto& entry) { return entry.second.sid == sid; });
  if (it == _peers.end()) return std::nullopt;
  MeshPeerInfo peer = std::move(it->second);
  _peers.erase(it);
  return peer;
}

QList<MeshPeerInfo> MeshSignalingPeers::clear() {
  QList<MeshPeerInfo> removed = all();
  _peers.clear();
  return removed;
}

const MeshPeerInfo* MeshSignalingPeers::bySession(const QString& sid) const {
  const auto it = std::find_if(_peers.begin(), _peers.end(),
                               [&](const auto& entry) { return entry.second.sid == sid; });
  return it == _peers.end() ? nullptr : &it->second;
}

const MeshPeerInfo* MeshSignalingPeers::byDevice(const QString& deviceId) const {
  const auto it = std::find_if(_peers.begin(), _peers.end(),
                               [&](const auto& entry) { return entry.first == deviceId; });
  return it == _peers.end() ? nullptr : &it->second;
}

QList<MeshPeerInfo> MeshSignalingPeers::all() const {
  QList<MeshPeerInfo> peers;
  for (const auto& entry : _peers) peers.append(entry.second);
  return peers;
}

std::optional<Json> MeshSignalingPeers::accept(const MeshPeerInfo& peer, const OpenedPacket& opened,
                                               const QString& roomId, const QString& mySid,
                                               qint64 nowMs) {
  if (opened.device.id != peer.badge.deviceId || opened.fa != peer.badge.account) {
    return std::nullopt;
  }
  const Json& packet = opened.p;
  if (textMember(packet, "type") != QStringLiteral("voice_sig")) return std::nullopt;
  if (textMember(packet, "r") != roomId) return std::nullopt;
  if (textMember(packet, "fs") != peer.sid) return std::nullopt;
  if (textMember(packet, "to") != mySid) return std::nullopt;
  // Compared without subtracting first: a forged extreme time must not overflow.
  if (opened.ts < nowMs - kMaxSignalAgeMs || opened.ts > nowMs + kMaxSignalAgeMs) {
    return std::nullopt;
  }
  const Json* sequence = jsonMember(packet, "q");
  const std::optional<qint64> q = sequence ? jsonInt64(*sequence) : std::nullopt;
  if (!q || *q <= _lastSeq.value(peer.badge.deviceId, -1)) return std::nullopt;
  _lastSeq.insert(peer.badge.deviceId, *q);
  const Json* signal = jsonMember(packet, "m");
  if (signal == nullptr || !signal->is_object()) return std::nullopt;
  return *signal;
}

}  // namespace brindamel
