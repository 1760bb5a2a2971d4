// The account's calls as the service sees them: one-to-one calls and group rings. The calls
// layer sits above the services and implements this; the program installs the factory that makes
// it (the service runs without calls when none is installed).
#pragma once

#include "models/call_record.h"
#include "models/json.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace brindamel {

class BrindamelService;

// The ringing incoming call, or a group ring (`groupId` set; `callId` is then the ring id).
struct IncomingCallEvent {
  QString caller;
  QString callId;
  bool isVideo = false;
  bool autoAccept = false;
  std::optional<QString> groupId;

  // The same event marked for answering without ringing.
  IncomingCallEvent copyWith() const {
    IncomingCallEvent copy = *this;
    copy.autoAccept = true;
    return copy;
  }
  friend bool operator==(const IncomingCallEvent&, const IncomingCallEvent&) = default;
};

class AccountCalls : public QObject {
  Q_OBJECT

public:
  using QObject::QObject;
  ~AccountCalls() override = default;

  // --- Packet road ---
  virtual QCoro::Task<void> handleCallOffer(QString sender, Json packet) = 0;
  virtual QCoro::Task<void> handleCallAnswer(QString sender, QString callId) = 0;
  virtual QCoro::Task<void> handleCallHangup(QString sender, QString callId, std::optional<QString> reason) = 0;
  virtual QCoro::Task<void> handleCallHandledElsewhere(QString callId) = 0;
  virtual QCoro::Task<void> handleGroupRing(QString sender, Json packet, qint64 sentAtMs) = 0;
  virtual QCoro::Task<void> handleGroupRingCancelled(QString sender, Json packet) = 0;
  virtual QCoro::Task<void> handleGroupRingReply(QString sender, Json packet) = 0;

  // --- Life of the service ---
  // A call rings, is tracked or is live.
  virtual bool hasCallInProgress() const = 0;
  // After every change of the service.
  virtual void reconcile() = 0;
  virtual void startCalls() = 0;
  virtual QCoro::Task<void> shutdown() = 0;
  virtual void onLock() = 0;
  virtual void dispose() = 0;
  // `account` was just blocked: its ringing call or ring is refused.
  virtual void refuseBlocked(const QString& account) = 0;
  // `account` was deleted: its ringing call or ring ends without an answer and its entries
  // leave the call log.
  virtual void forgetAccount(const QString& account) = 0;
  // "accept", "decline" or "open", chosen on the incoming-call notification.
  virtual void onNotificationAction(const QString& action) = 0;

  virtual std::optional<IncomingCallEvent> incomingCall() const = 0;
  virtual QList<CallRecord> callLogs() const = 0;

signals:
  // The called peer answered.
  void callAnswered(const QString& callId);
  // A call or ring ended (hang-up, time-out, handled elsewhere, cancelled).
  void callHungUp(const QString& callId);
};

using AccountCallsFactory = std::function<std::unique_ptr<AccountCalls>(BrindamelService&)>;

// Installs what makes every service's calls from now on.
void setAccountCallsFactory(AccountCallsFactory factory);
const AccountCallsFactory& accountCallsFactory();

}  // namespace brindamel
