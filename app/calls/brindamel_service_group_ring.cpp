#include "calls/brindamel_service_group_ring.h"

#include "calls/brindamel_service_calls.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "utils/local_id.h"

#include <QDebug>
#include <QPointer>

namespace brindamel {

namespace {

QString textOr(const Json& packet, const char* key) {
  if (!packet.is_object()) return {};
  const auto it = packet.find(key);
  if (it == packet.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

Json ringPacket(const char* type, const QString& groupId, const QString& ringId) {
  return Json{{"type", type}, {"group_id", groupId.toStdString()}, {"ring_id", ringId.toStdString()}};
}

}  // namespace

QStringList BrindamelServiceGroupRing::groupRingCandidates(const QString& groupId) const {
  const BrindamelService& s = const_cast<BrindamelServiceCalls&>(_calls).service();
  const auto group = s.groupsById.constFind(groupId);
  if (group == s.groupsById.cend() || group->isKicked) return {};
  QSet<QString> inCall;
  if (MeshCall* active = const_cast<BrindamelServiceCalls&>(_calls).calls().active()) {
    for (const MeshParticipant* participant : active->participants()) inCall.insert(participant->account);
  }
  QStringList candidates;
  for (const QString& member : group->memberPubkeys) {
    if (member == s.accountKey() || s.blocked.contains(member) || inCall.contains(member)) continue;
    candidates.append(member);
  }
  return candidates;
}

std::optional<QString> BrindamelServiceGroupRing::ringGroupMembers(const QString& groupId, const QStringList& accounts) {
  BrindamelService& s = _calls.service();
  if (!_calls.calls().isActiveGroup(groupId)) return QStringLiteral("Entre na sala de voz antes de chamar alguém.");
  const QStringList candidates = groupRingCandidates(groupId);
  const qint64 now = s.nowMs();
  QStringList kept;
  for (const QString& account : accounts) {
    if (!candidates.contains(account) || kept.contains(account)) continue;
    const auto last = _lastRungAt.constFind(account);
    if (last != _lastRungAt.cend() && now - *last < kRingAgainAfterMs) continue;
    kept.append(account);
  }
  if (kept.isEmpty()) return QStringLiteral("Ninguém para chamar agora.");
  const QString ringId = newLocalId(u"ring");
  for (const QString& account : kept) {
    _lastRungAt.insert(account, now);
    _calls._sendTo(account, ringPacket("group_ring", groupId, ringId), kRingTtlSeconds);
  }
  OutgoingRing& ring = _outgoingRings[ringId];
  ring.groupId = groupId;
  ring.waiting = kept;
  // When the ring's time passes it is forgotten: the members stop ringing by themselves.
  ring.timer = _calls._timers().start(kRingLifetime, PushTimerSource::Repeat::once,
                                      [this, ringId] { _outgoingRings.erase(ringId); });
  _calls._notify();
  return std::nullopt;
}

void BrindamelServiceGroupRing::_handleGroupRingReceived(const QString& sender, const Json& packet, qint64 sentAtMs) {
  BrindamelService& s = _calls.service();
  const QString ringId = textOr(packet, "ring_id");
  const QString groupId = textOr(packet, "group_id");
  if (ringId.isEmpty() || ringId.size() > kMaxRingIdLength) return;
  const auto group = s.groupsById.constFind(groupId);
  if (group == s.groupsById.cend() || group->isKicked) return;
  if (sender == s.accountKey() || s.blocked.contains(sender) || !group->isMember(sender)) return;
  const qint64 now = s.nowMs();
  // Compared without subtracting from an untrusted time first.
  if (sentAtMs < now - kMaxRingAgeMs) return;
  const QString key = groupId + u'|' + sender;
  if (const auto last = _recentRingsFrom.constFind(key); last != _recentRingsFrom.cend() && now - *last < kDuplicateWindowMs) {
    return;
  }
  _recentRingsFrom.insert(key, now);
  if (_calls.calls().isActiveGroup(groupId)) return;
  if (_calls.calls().hasLiveCall() || _calls.incomingCall()) {
    _replyRing(sender, groupId, ringId, QStringLiteral("busy"));
    return;
  }
  qInfo().noquote() << QStringLiteral("[Chamada] Chamado para a sala do grupo por ") + sender.left(8);
  _calls._setIncomingCall(IncomingCallEvent{sender, ringId, false, false, groupId});
  _calls._cancelRingTimer();
  QPointer<BrindamelServiceCalls> calls(&_calls);
  _calls._startRingTimer([calls, sender, ringId] {
    if (!calls) return;
    const auto pending = calls->incomingCall();
    if (!pending || pending->callId != ringId) return;
    calls->_setIncomingCall(std::nullopt);
    calls->service().notifications()._notifyCallEnded(sender, /*missed=*/true);
    emit calls->callHungUp(ringId);
    calls->_notify();
  });
  _calls._notify();
  s.notifications()._notifyIncomingCall(sender, false, groupId);
}

void BrindamelServiceGroupRing::_handleGroupRingCancelled(const QString& sender, const Json& packet) {
  const auto pending = _calls.incomingCall();
  const QString ringId = textOr(packet, "ring_id");
  if (!pending || pending->callId != ringId || pending->caller != sender) return;
  _calls._cancelRingTimer();
  _calls._setIncomingCall(std::nullopt);
  _calls.service().notifications()._notifyCallEnded(sender, /*missed=*/true);
  emit _calls.callHungUp(ringId);
  _calls._notify();
}

void BrindamelServiceGroupRing::_handleGroupRingReply(const QString& sender, const Json& packet) {
  const auto it = _outgoingRings.find(textOr(packet, "ring_id"));
  if (it == _outgoingRings.end()) return;
  if (!it->second.waiting.removeOne(sender)) return;
  const QString groupId = it->second.groupId;
  if (it->second.waiting.isEmpty()) _outgoingRings.erase(it);
  const QString answer = textOr(packet, "answer");
  const QString name = _calls.service().messaging()._getPeerName(sender);
  QString text;
  if (answer == QLatin1String("declined")) text = name + QStringLiteral(" recusou.");
  else if (answer == QLatin1String("busy")) text = name + QStringLiteral(" está em outra chamada.");
  else return;
  if (_calls.calls().isActiveGroup(groupId)) _calls.calls().active()->showNotice(text);
}

std::optional<QString> BrindamelServiceGroupRing::answerGroupRing(bool accept) {
  const auto pending = _calls.incomingCall();
  if (!pending || !pending->groupId) return std::nullopt;
  _calls._cancelRingTimer();
  _calls.service().notifications()._notifyCallEnded(pending->caller, /*missed=*/false);
  _replyRing(pending->caller, *pending->groupId, pending->callId,
             accept ? QStringLiteral("accepted") : QStringLiteral("declined"));
  _calls._sendToMyOtherDevices(Json{{"type", "call_handled"}, {"call_id", pending->callId.toStdString()}},
                               BrindamelServiceCalls::kCallPacketTtlSeconds);
  _calls._setIncomingCall(std::nullopt);
  _calls._notify();
  return pending->groupId;
}

void BrindamelServiceGroupRing::_replyRing(const QString& to, const QString& groupId, const QString& ringId,
                                           const QString& answer) {
  Json packet = ringPacket("group_ring_reply", groupId, ringId);
  packet["answer"] = answer.toStdString();
  _calls._sendTo(to, packet, kReplyTtlSeconds);
}

void BrindamelServiceGroupRing::_cancelRingsForLeftRooms() {
  if (_outgoingRings.empty()) return;
  CallsService& calls = _calls.calls();
  for (auto it = _outgoingRings.begin(); it != _outgoingRings.end();) {
    if (calls.isActiveGroup(it->second.groupId)) {
      ++it;
      continue;
    }
    const QString ringId = it->first;
    const QString groupId = it->second.groupId;
    const QStringList waiting = it->second.waiting;
    it = _outgoingRings.erase(it);
    for (const QString& member : waiting) {
      _calls._sendTo(member, ringPacket("group_ring_cancel", groupId, ringId), kReplyTtlSeconds);
    }
  }
}

}  // namespace brindamel
