// BrindamelServiceCalls: the call part of the account service. It places, rings, answers, refuses
// and hangs up one-to-one calls, keeps the in-memory call log, and owns the account's calls
// service and its group rings.
//
// A one-to-one call is set up by four packets sealed end to end, each living 60 s:
//   {"type":"call_offer","call_id","is_video","room_key": 64 lowercase hex,"relay","rtc":1}
//   {"type":"call_answer","call_id"}            callee -> caller, on accept
//   {"type":"call_hangup","call_id"[,"reason":"busy"]}
//   {"type":"call_handled","call_id"}           callee -> its own other devices
// Both sides derive the same voice room from the room key and meet there as a direct MeshCall.
#pragma once

#include "calls/calls_service.h"
#include "models/call_record.h"
#include "services/brindamel_service/brindamel_service_calls.h"

#include <QHash>
#include <QPointer>
#include <QSet>

#include <functional>
#include <memory>

namespace brindamel {

class BrindamelService;
class BrindamelServiceGroupRing;

class BrindamelServiceCalls final : public AccountCalls {
  Q_OBJECT

public:
  static constexpr std::chrono::milliseconds kRingTimeout{45000};
  static constexpr qint64 kCallPacketTtlSeconds = 60;

  // What tests swap: the calls service's pieces, the ring timers and where packets go.
  struct Options {
    CallsEnvironment calls;
    PushTimerSource* timers = nullptr;  // qtPushTimers() when null
    // Sends `packet` to every device of `account` (not awaited).
    std::function<void(const QString& account, const Json& packet, qint64 ttlSeconds)> sendToAccount;
    // Sends `packet` to my own other devices (not awaited).
    std::function<void(const Json& packet, qint64 ttlSeconds)> sendToMyDevices;
  };

  explicit BrindamelServiceCalls(BrindamelService& service);
  BrindamelServiceCalls(BrindamelService& service, Options options);
  ~BrindamelServiceCalls() override;

  // Installs the factory that gives every account service this call part.
  static void install();
  static void install(Options options);

  CallsService& calls() { return *_calls; }
  BrindamelServiceGroupRing& groupRing() { return *_groupRing; }
  BrindamelService& service() { return _service; }

  // --- One-to-one calls ---
  QCoro::Task<QPointer<MeshCall>> startCall(QString peer, QString callId, bool isVideo);
  QCoro::Task<QPointer<MeshCall>> acceptCall(QString peer, QString callId, bool isVideo);
  void rejectCall(const QString& peer, const QString& callId);
  void hangupCall(const QString& peer, const QString& callId);
  void hangupActiveCall();
  // A call that ended because it could not connect is logged as failed, with the words its page
  // ended with, whatever unanswered outcome is given: both sides answered it, and neither missed
  // it. The entry carries the time the call began, kept from when it was placed or began to ring.
  void recordCall(const QString& callId, CallDirection direction, bool isVideo, CallOutcome outcome,
                  const QString& peer, qint64 durationSeconds = 0, const QString& reason = {});
  bool wasCallBusy(const QString& callId) const { return _busyCalls.contains(callId); }
  bool isCallTracked(const QString& callId) const { return _callRoomKeys.contains(callId); }
  // How the latest one-to-one call was placed, for a page opened on it later.
  struct PlacedCall {
    CallDirection direction = CallDirection::outgoing;
    bool isVideo = false;
  };
  std::optional<PlacedCall> placedCall(const QString& callId) const {
    return _placedCall && _placedCall->first == callId ? std::optional(_placedCall->second) : std::nullopt;
  }
  // The room relay kept for a tracked call.
  std::optional<QString> relayOf(const QString& callId) const;
  void notifyIncomingCallWake();
  void markIncomingCallAutoAccept();
  QCoro::Task<void> setCallsForceRelay(bool value);

  // --- AccountCalls ---
  QCoro::Task<void> handleCallOffer(QString sender, Json packet) override;
  QCoro::Task<void> handleCallAnswer(QString sender, QString callId) override;
  QCoro::Task<void> handleCallHangup(QString sender, QString callId, std::optional<QString> reason) override;
  QCoro::Task<void> handleCallHandledElsewhere(QString callId) override;
  QCoro::Task<void> handleGroupRing(QString sender, Json packet, qint64 sentAtMs) override;
  QCoro::Task<void> handleGroupRingCancelled(QString sender, Json packet) override;
  QCoro::Task<void> handleGroupRingReply(QString sender, Json packet) override;
  bool hasCallInProgress() const override;
  void reconcile() override;
  void startCalls() override;
  QCoro::Task<void> shutdown() override;
  void onLock() override;
  void dispose() override;
  void refuseBlocked(const QString& account) override;
  void forgetAccount(const QString& account) override;
  void onNotificationAction(const QString& action) override;
  std::optional<IncomingCallEvent> incomingCall() const override { return _incomingCall; }
  QList<CallRecord> callLogs() const override { return _callLogs; }

  // --- Shared with the group-ring part ---
  void _setIncomingCall(std::optional<IncomingCallEvent> event) { _incomingCall = std::move(event); }
  // Restarts the one ring time-out; `onFire` runs when it passes.
  void _startRingTimer(std::function<void()> onFire);
  void _cancelRingTimer() { _incomingRingTimer.reset(); }
  void _sendTo(const QString& account, const Json& packet, qint64 ttlSeconds);
  void _sendToMyOtherDevices(const Json& packet, qint64 ttlSeconds);
  void _notify();
  PushTimerSource& _timers() { return *_options.timers; }

private:
  void _trackDirectCall(QPointer<MeshCall> call, QString callId, bool incoming, QString peer, bool isVideo);
  void _cleanupCallState(const QString& callId);
  QString _defaultRelay() const;

  BrindamelService& _service;
  Options _options;
  std::unique_ptr<CallsService> _calls;
  std::unique_ptr<BrindamelServiceGroupRing> _groupRing;
  QList<CallRecord> _callLogs;
  QHash<QString, QString> _callRoomKeys;
  QHash<QString, QString> _callPeers;
  QHash<QString, QString> _callRelays;
  QHash<QString, bool> _callVideo;
  std::optional<std::pair<QString, PlacedCall>> _placedCall;
  QSet<QString> _busyCalls;
  // Calls taken, here or by the other side, and my calls the other side refused while they rang
  // there; until logged.
  QSet<QString> _answeredCalls;
  QSet<QString> _declinedCalls;
  QHash<QString, QString> _failedCalls;  // ended without ever connecting, not logged yet: the words shown
  QHash<QString, qint64> _callStarts;    // call id → when it was placed or began to ring, until logged
  void _noteCallStart(const QString& callId);
  std::unique_ptr<PushTimer> _incomingRingTimer;
  std::optional<IncomingCallEvent> _incomingCall;
  QMetaObject::Connection _ringsListener;
  bool _disposed = false;
};

}  // namespace brindamel
