#include "calls/brindamel_service_calls.h"

#include "calls/brindamel_calls_host.h"
#include "calls/brindamel_service_group_ring.h"
#include "calls/voice_room_secret.h"
#include "platform/webrtc/gst/gst_webrtc_stack.h"
#include "services/brindamel_service.h"
#include "services/brindamel_service/brindamel_service_contacts.h"
#include "services/brindamel_service/brindamel_service_groups.h"
#include "services/brindamel_service/brindamel_service_messaging.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/brindamel_service/brindamel_service_protocol.h"
#include "services/brindamel_service/brindamel_service_requests.h"

#include <QDateTime>
#include <QDebug>
#include <QTimer>

namespace brindamel {

namespace {

void log(const QString& text) { qInfo().noquote() << text; }

std::optional<QString> textOf(const Json& packet, const char* key) {
  if (!packet.is_object()) return std::nullopt;
  const auto it = packet.find(key);
  if (it == packet.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QCoro::Task<void> sendIgnoringResult(QCoro::Task<bool> send) { (void)co_await std::move(send); }

}  // namespace

BrindamelServiceCalls::BrindamelServiceCalls(BrindamelService& service, Options options)
    : _service(service), _options(std::move(options)) {
  if (_options.timers == nullptr) _options.timers = &qtPushTimers();
  if (_options.calls.timers == nullptr) _options.calls.timers = _options.timers;
  if (!_options.calls.nowMs) _options.calls.nowMs = [&service] { return service.nowMs(); };
  if (!_options.calls.stackFactory) _options.calls.stackFactory = webrtc::gst::GstWebRtcStack::factory();
  _calls = std::make_unique<CallsService>(std::make_unique<BrindamelCallsHost>(service), _options.calls);
  _groupRing = std::make_unique<BrindamelServiceGroupRing>(*this);
}

BrindamelServiceCalls::BrindamelServiceCalls(BrindamelService& service) : BrindamelServiceCalls(service, Options{}) {}

BrindamelServiceCalls::~BrindamelServiceCalls() = default;

void BrindamelServiceCalls::install() { install(Options{}); }

void BrindamelServiceCalls::install(Options options) {
  setAccountCallsFactory([options](BrindamelService& service) -> std::unique_ptr<AccountCalls> {
    return std::make_unique<BrindamelServiceCalls>(service, options);
  });
}

QString BrindamelServiceCalls::_defaultRelay() const { return BrindamelService::defaultRelay().u(); }

void BrindamelServiceCalls::_notify() {
  if (_disposed) return;
  _service._change().calls = true;
  _service._notify();
}

void BrindamelServiceCalls::_sendTo(const QString& account, const Json& packet, qint64 ttlSeconds) {
  if (_options.sendToAccount) {
    _options.sendToAccount(account, packet, ttlSeconds);
    return;
  }
  _service.runInBackground(
      sendIgnoringResult(_service.protocol()._sendSecure(account, packet, /*mailboxFallback=*/true, ttlSeconds)),
      QStringLiteral("[Chamada] "));
}

void BrindamelServiceCalls::_sendToMyOtherDevices(const Json& packet, qint64 ttlSeconds) {
  if (_options.sendToMyDevices) {
    _options.sendToMyDevices(packet, ttlSeconds);
    return;
  }
  _service.runInBackground(sendIgnoringResult(_service.protocol()._sendToMyOtherDevices(packet, ttlSeconds)),
                           QStringLiteral("[Chamada] "));
}

void BrindamelServiceCalls::_startRingTimer(std::function<void()> onFire) {
  _incomingRingTimer = _options.timers->start(kRingTimeout, PushTimerSource::Repeat::once, std::move(onFire));
}

std::optional<QString> BrindamelServiceCalls::relayOf(const QString& callId) const {
  const auto it = _callRelays.constFind(callId);
  return it == _callRelays.cend() ? std::nullopt : std::optional<QString>(*it);
}

// --- Placing, answering, refusing, hanging up ---

QCoro::Task<QPointer<MeshCall>> BrindamelServiceCalls::startCall(QString peer, QString callId, bool isVideo) {
  QPointer<BrindamelServiceCalls> self(this);
  if (_calls->hasLiveCall()) {
    co_await _calls->endActive();
    if (!self) co_return QPointer<MeshCall>();
  }
  const QString roomKey = BrindamelServiceGroups::_generateRandomHexKey(32);
  const QString relay = _defaultRelay();
  _callPeers.insert(callId, peer);
  _callRoomKeys.insert(callId, roomKey);
  _callRelays.insert(callId, relay);
  _callVideo.insert(callId, isVideo);
  _noteCallStart(callId);
  _sendTo(peer,
          Json{{"type", "call_offer"},
               {"call_id", callId.toStdString()},
               {"is_video", isVideo},
               {"room_key", roomKey.toStdString()},
               {"relay", relay.toStdString()},
               {"rtc", 1}},
          kCallPacketTtlSeconds);
  _notify();
  QPointer<MeshCall> call = co_await _calls->startDirect(callId, peer, relay, roomKey,
                                                          _service.messaging()._getPeerName(peer), isVideo);
  if (!self) co_return QPointer<MeshCall>();
  _trackDirectCall(call, callId, /*incoming=*/false, peer, isVideo);
  co_return call;
}

QCoro::Task<void> BrindamelServiceCalls::handleCallOffer(QString sender, Json packet) {
  const QString callId = textOf(packet, "call_id").value_or(QString());
  const QString roomKey = textOf(packet, "room_key").value_or(QString());
  const auto videoIt = packet.is_object() ? packet.find("is_video") : packet.end();
  const bool isVideo = packet.is_object() && videoIt != packet.end() && videoIt->is_boolean() && videoIt->get<bool>();
  const std::optional<QString> relay = textOf(packet, "relay");

  if (callId.isEmpty() || !isRoomHex(roomKey)) {
    log(QStringLiteral("[Chamada] Oferta sem room_key (versão antiga do outro lado): ignorada"));
    co_return;
  }
  if (_calls->hasLiveCall() || (_incomingCall && _incomingCall->callId != callId)) {
    _sendTo(sender, Json{{"type", "call_hangup"}, {"call_id", callId.toStdString()}, {"reason", "busy"}},
            kCallPacketTtlSeconds);
    co_return;
  }
  log(QStringLiteral("[Chamada] Recebida de ") + sender.left(8) + QStringLiteral(" (vídeo: ") + boolText(isVideo) +
      QStringLiteral(", id: ") + callId + u')');

  // The caller may name its own room relay, but only one the caller's signed device list carries
  // (or the default): an offer must not send this device to an address of the caller's choosing.
  QString roomRelay = _defaultRelay();
  if (relay) {
    if (const auto normalized = RelayRef::normalizeUrl(*relay)) {
      bool listed = *normalized == roomRelay;
      if (const auto list = _service.protocol()._deviceListOf(sender); list && !listed) {
        for (const DeviceInfo& device : list->list().d) {
          if (list->list().r.contains(device.id)) continue;
          for (const RelayRef& ref : device.r) listed = listed || ref.u() == *normalized;
        }
      }
      if (listed) roomRelay = *normalized;
    }
  }
  _callPeers.insert(callId, sender);
  _callRoomKeys.insert(callId, roomKey);
  _callRelays.insert(callId, roomRelay);
  _callVideo.insert(callId, isVideo);

  if (!_service.conversationsByKey.contains(sender)) {
    const auto contact = _service.contactsByKey.constFind(sender);
    const QString name = contact != _service.contactsByKey.cend() ? contact->displayName()
                                                                   : QStringLiteral("Peer ") + sender.left(6) + QStringLiteral("...");
    _service.addressBook().getOrCreateConversation(sender, name);
  }
  _incomingCall = IncomingCallEvent{sender, callId, isVideo, false, std::nullopt};
  _noteCallStart(callId);
  _cancelRingTimer();
  QPointer<BrindamelServiceCalls> self(this);
  _startRingTimer([self, sender, callId, isVideo] {
    if (!self || !self->_incomingCall || self->_incomingCall->callId != callId) return;
    log(QStringLiteral("[Chamada] ") + callId + QStringLiteral(" não atendida (45 s) → perdida."));
    self->_service.notifications()._notifyCallEnded(sender, /*missed=*/true);
    self->recordCall(callId, CallDirection::incoming, isVideo, CallOutcome::missed, sender);
    self->_cleanupCallState(callId);
    self->_incomingCall.reset();
    emit self->callHungUp(callId);
    self->_notify();
  });
  _notify();
  _service.notifications()._notifyIncomingCall(sender, isVideo);
}

QCoro::Task<QPointer<MeshCall>> BrindamelServiceCalls::acceptCall(QString peer, QString callId, bool isVideo) {
  QPointer<BrindamelServiceCalls> self(this);
  _cancelRingTimer();
  if (_incomingCall && _incomingCall->callId == callId) _service.notifications()._notifyCallEnded(peer, false);
  _answeredCalls.insert(callId);
  _sendTo(peer, Json{{"type", "call_answer"}, {"call_id", callId.toStdString()}}, kCallPacketTtlSeconds);
  _sendToMyOtherDevices(Json{{"type", "call_handled"}, {"call_id", callId.toStdString()}}, kCallPacketTtlSeconds);
  _incomingCall.reset();
  _notify();
  if (!_callRoomKeys.contains(callId)) co_return QPointer<MeshCall>();
  QPointer<MeshCall> call = co_await _calls->startDirect(callId, peer, _callRelays.value(callId, _defaultRelay()),
                                                          _callRoomKeys.value(callId),
                                                          _service.messaging()._getPeerName(peer), isVideo);
  if (!self) co_return QPointer<MeshCall>();
  _trackDirectCall(call, callId, /*incoming=*/true, peer, isVideo);
  co_return call;
}

void BrindamelServiceCalls::rejectCall(const QString& peer, const QString& callId) {
  if (_incomingCall && _incomingCall->callId == callId && _incomingCall->groupId) {
    (void)_groupRing->answerGroupRing(false);
    return;
  }
  if (_incomingCall && _incomingCall->callId == callId) _service.notifications()._notifyCallEnded(peer, false);
  _cleanupCallState(callId);
  _sendTo(peer, Json{{"type", "call_hangup"}, {"call_id", callId.toStdString()}}, kCallPacketTtlSeconds);
  _sendToMyOtherDevices(Json{{"type", "call_handled"}, {"call_id", callId.toStdString()}}, kCallPacketTtlSeconds);
  _incomingCall.reset();
  _notify();
}

void BrindamelServiceCalls::hangupCall(const QString& peer, const QString& callId) {
  _cleanupCallState(callId);
  _sendTo(peer, Json{{"type", "call_hangup"}, {"call_id", callId.toStdString()}}, kCallPacketTtlSeconds);
  _incomingCall.reset();
  _notify();
}

void BrindamelServiceCalls::hangupActiveCall() {
  MeshCall* active = _calls->active();
  if (!active) return;
  if (active->kind() == MeshCallKind::direct && _calls->callId() && _calls->activeKey()) {
    hangupCall(*_calls->activeKey(), *_calls->callId());
    return;
  }
  QCoro::connect(_calls->endActive(), this, [] {});
}

void BrindamelServiceCalls::_cleanupCallState(const QString& callId) {
  _cancelRingTimer();
  _callRoomKeys.remove(callId);
  _callPeers.remove(callId);
  _callRelays.remove(callId);
  _callVideo.remove(callId);
  QCoro::connect(_calls->endDirect(callId), this, [] {});
}

QCoro::Task<void> BrindamelServiceCalls::handleCallAnswer(QString sender, QString callId) {
  if (_callPeers.value(callId) != sender || sender.isEmpty()) co_return;
  log(QStringLiteral("[Chamada] ") + callId + QStringLiteral(" atendida por ") + sender.left(8));
  _answeredCalls.insert(callId);
  emit callAnswered(callId);
}

QCoro::Task<void> BrindamelServiceCalls::handleCallHangup(QString sender, QString callId,
                                                          std::optional<QString> reason) {
  if (_callPeers.value(callId) != sender || sender.isEmpty()) co_return;
  log(QStringLiteral("[Chamada] ") + callId + QStringLiteral(" encerrada por ") + sender.left(8) +
      (reason ? QStringLiteral(" (") + *reason + u')' : QString()));
  if (reason == QStringLiteral("busy")) _busyCalls.insert(callId);
  const bool ringingHere = _incomingCall && _incomingCall->callId == callId;
  // A call ended by the other side before anyone took it, and not ringing here: mine, refused there.
  if (!ringingHere && !_answeredCalls.contains(callId)) _declinedCalls.insert(callId);
  // The page hears the hang-up before the room closes under it: ending the room first would
  // read as a call I gave up.
  emit callHungUp(callId);
  _cleanupCallState(callId);
  if (ringingHere && _incomingCall && _incomingCall->callId == callId) {
    _service.notifications()._notifyCallEnded(sender, /*missed=*/true);
    recordCall(callId, CallDirection::incoming, _incomingCall->isVideo, CallOutcome::missed, sender);
  }
  _incomingCall.reset();
  _notify();
}

QCoro::Task<void> BrindamelServiceCalls::handleCallHandledElsewhere(QString callId) {
  if (!_incomingCall || _incomingCall->callId != callId) co_return;
  _service.notifications()._notifyCallEnded(_incomingCall->caller, false);
  _callStarts.remove(callId);  // logged on the device that took it
  _cleanupCallState(callId);
  _incomingCall.reset();
  emit callHungUp(callId);
  _notify();
}

void BrindamelServiceCalls::_trackDirectCall(QPointer<MeshCall> call, QString callId, bool incoming, QString peer,
                                             bool isVideo) {
  if (!call) {
    // No room was made: the peer must not wait on it, and it must not count as in progress.
    if (isCallTracked(callId)) hangupCall(peer, callId);
    return;
  }
  auto connection = std::make_shared<QMetaObject::Connection>();
  auto cameraOn = std::make_shared<bool>(call->cam());
  QPointer<BrindamelServiceCalls> self(this);
  const auto onChanged = [self, call, connection, cameraOn, callId, incoming, peer, isVideo] {
    if (!self || !call) return;
    // Leaving turns the camera off before it reports the end: remember how it was.
    if (call->status() != MeshCallStatus::ended) {
      *cameraOn = call->cam();
      return;
    }
    QObject::disconnect(*connection);
    if (!call->connectedSince() && call->endReason() == QLatin1String("falha")) {
      self->_failedCalls.insert(callId, call->endNotice().value_or(QString()));
    }
    if (self->isCallTracked(callId)) self->hangupCall(peer, callId);
    if (self->_calls->uiAttachCount() >= 1) return;
    const auto since = call->connectedSince();
    // Here an incoming call has been taken (its room exists only once answered): one that never
    // connected failed, and was not refused.
    CallOutcome outcome = since ? CallOutcome::answered : (incoming ? CallOutcome::failed : CallOutcome::cancelled);
    if (!since && !incoming && self->_declinedCalls.contains(callId)) outcome = CallOutcome::rejected;
    const qint64 duration = since ? since->secsTo(QDateTime::fromMSecsSinceEpoch(self->_service.nowMs())) : 0;
    const QString reason = outcome == CallOutcome::rejected && self->wasCallBusy(callId) ? QStringLiteral("Ocupado") : QString();
    self->recordCall(callId, incoming ? CallDirection::incoming : CallDirection::outgoing, isVideo || *cameraOn,
                     outcome, peer, duration, reason);
  };
  // Another call can replace this one while its start still runs: it has then ended already
  // and reports nothing more, and the call placed is the other one.
  if (call->status() == MeshCallStatus::ended) {
    onChanged();
    return;
  }
  _placedCall = std::pair(callId, PlacedCall{incoming ? CallDirection::incoming : CallDirection::outgoing, isVideo});
  *connection = connect(call, &MeshCall::changed, this, onChanged);
}

// --- Call log, notification actions, settings ---

void BrindamelServiceCalls::recordCall(const QString& callId, CallDirection direction, bool isVideo,
                                       CallOutcome outcome, const QString& peer, qint64 durationSeconds,
                                       const QString& reason) {
  QString name;
  if (const auto conversation = _service.conversationsByKey.constFind(peer);
      conversation != _service.conversationsByKey.cend()) {
    name = conversation->name;
  } else {
    name = QStringLiteral("Peer ") + (peer.size() < 6 ? peer : peer.left(6)) + QStringLiteral("...");
  }
  QString shownReason = reason;
  if (const auto failed = _failedCalls.constFind(callId); failed != _failedCalls.cend()) {
    if (outcome != CallOutcome::answered) {
      outcome = CallOutcome::failed;
      if (shownReason.isEmpty()) shownReason = *failed;
    }
    _failedCalls.erase(failed);
  }
  _answeredCalls.remove(callId);
  _declinedCalls.remove(callId);
  // A call logged again (its page and the service both speak for it) keeps the time it began.
  qint64 startedMs = _callStarts.take(callId);
  for (const CallRecord& earlier : std::as_const(_callLogs)) {
    if (earlier.callId == callId && !startedMs) startedMs = toMillis(earlier.at);
  }
  _callLogs.removeIf([&](const CallRecord& record) { return record.callId == callId; });
  CallRecord record;
  record.callId = callId;
  record.peerId = peer;
  record.peerName = name;
  record.direction = direction;
  record.outcome = outcome;
  record.isVideo = isVideo;
  record.at = fromMillis(startedMs ? startedMs : _service.nowMs());
  record.durationSeconds = durationSeconds;
  if (outcome == CallOutcome::failed || outcome == CallOutcome::rejected) record.reason = shownReason;
  _callLogs.prepend(record);
  _notify();
}

void BrindamelServiceCalls::_noteCallStart(const QString& callId) {
  // Each start is taken again when the call is logged; the bound only matters for calls that
  // end in no entry at all, such as a peer's offers that nobody answers nor hangs up.
  constexpr qsizetype kMaxPendingStarts = 64;
  if (_callStarts.contains(callId)) return;  // an offer sent again still rings since the first
  if (_callStarts.size() >= kMaxPendingStarts) _callStarts.clear();
  _callStarts.insert(callId, _service.nowMs());
}

void BrindamelServiceCalls::notifyIncomingCallWake() {
  if (_incomingCall) _notify();
}

void BrindamelServiceCalls::markIncomingCallAutoAccept() {
  if (!_incomingCall) return;
  _incomingCall = _incomingCall->copyWith();
  _notify();
}

void BrindamelServiceCalls::onNotificationAction(const QString& action) {
  if (action == QLatin1String("accept")) {
    markIncomingCallAutoAccept();
  } else if (action == QLatin1String("open")) {
    notifyIncomingCallWake();
  } else if (action == QLatin1String("decline") && _incomingCall) {
    const IncomingCallEvent event = *_incomingCall;
    if (event.groupId) {
      (void)_groupRing->answerGroupRing(false);
    } else {
      recordCall(event.callId, CallDirection::incoming, event.isVideo, CallOutcome::rejected, event.caller);
      rejectCall(event.caller, event.callId);
    }
  }
}

QCoro::Task<void> BrindamelServiceCalls::setCallsForceRelay(bool value) { co_await _service.setCallsForceRelay(value); }

// --- Life of the service ---

bool BrindamelServiceCalls::hasCallInProgress() const {
  return _incomingCall.has_value() || !_callRoomKeys.isEmpty() || _calls->hasLiveCall();
}

void BrindamelServiceCalls::reconcile() { _calls->reconcile(); }

void BrindamelServiceCalls::startCalls() {
  disconnect(_ringsListener);
  _ringsListener = connect(_calls.get(), &CallsService::changed, this, [this] { _groupRing->_cancelRingsForLeftRooms(); });
}

QCoro::Task<void> BrindamelServiceCalls::shutdown() { co_await _calls->shutdown(); }

void BrindamelServiceCalls::onLock() { QCoro::connect(_calls->shutdown(), this, [] {}); }

void BrindamelServiceCalls::dispose() {
  _disposed = true;
  _cancelRingTimer();
  _calls->dispose();
}

void BrindamelServiceCalls::refuseBlocked(const QString& account) {
  if (!_incomingCall || _incomingCall->caller != account) return;
  rejectCall(account, _incomingCall->callId);
}

void BrindamelServiceCalls::forgetAccount(const QString& account) {
  const bool logged = _callLogs.removeIf([&](const CallRecord& record) { return record.peerId == account; }) > 0;
  if (_incomingCall && _incomingCall->caller == account) {
    const QString callId = _incomingCall->callId;
    _service.notifications()._notifyCallEnded(account, /*missed=*/false);
    // Nothing goes back to a deleted account.
    if (_incomingCall->groupId) _cancelRingTimer();
    else _cleanupCallState(callId);
    _incomingCall.reset();
    emit callHungUp(callId);
  } else if (!logged) {
    return;
  }
  _notify();
}

QCoro::Task<void> BrindamelServiceCalls::handleGroupRing(QString sender, Json packet, qint64 sentAtMs) {
  _groupRing->_handleGroupRingReceived(sender, packet, sentAtMs);
  co_return;
}

QCoro::Task<void> BrindamelServiceCalls::handleGroupRingCancelled(QString sender, Json packet) {
  _groupRing->_handleGroupRingCancelled(sender, packet);
  co_return;
}

QCoro::Task<void> BrindamelServiceCalls::handleGroupRingReply(QString sender, Json packet) {
  _groupRing->_handleGroupRingReply(sender, packet);
  co_return;
}

}  // namespace brindamel
