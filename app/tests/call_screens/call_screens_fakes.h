// What the call-page tests share: a call that is only state, a backend that records what the
// page asked of it, and timers moved by hand.
#pragma once

#include "calls/call_platform.h"
#include "screens/Calls/call_screen_view_model.h"
#include "ui_test_support.h"

#include <QObject>
#include <QStringList>

#include <optional>
#include <vector>

namespace brindamel::testing {

class FakeCall final : public QObject {
  Q_OBJECT
 public:
  MeshCallStatus status = MeshCallStatus::connecting;
  bool cam = false;
  std::optional<qint64> connectedSinceMs;
  std::optional<QString> notice;
  std::optional<QString> endNotice;
  void set(MeshCallStatus value) {
    status = value;
    emit changed();
  }
 signals:
  void changed();
};

struct Recorded {
  QString callId;
  CallDirection direction;
  bool video;
  CallOutcome outcome;
  QString peer;
  qint64 seconds;
  QString reason;
};

class SilentTones final : public CallTones {
 public:
  void dial() override {}
  void ring() override {}
  void hangup() override {}
  void beep() override {}
  void stop() override {}
};

class FakeCallBackend final : public CallScreenBackend {
 public:
  // What startCall and acceptCall hand back (null: no call could be made).
  QPointer<FakeCall> nextCall;
  QObject* live = nullptr;
  qint64 now = 0;
  QStringList log;  // "start <video>", "accept <video>", "reject", "hangup", "attach", "detach"
  std::vector<Recorded> records;
  QSet<QString> busy;
  QSet<QString> tracked;
  std::optional<IncomingCallEvent> incoming;
  std::optional<std::pair<CallDirection, bool>> placed;
  // Receives the log when the backend goes away with its page.
  QStringList* afterlife = nullptr;

  ~FakeCallBackend() override {
    if (afterlife) *afterlife = log;
  }

  std::optional<std::pair<CallDirection, bool>> placedCall(const QString&) const override { return placed; }
  QCoro::Task<QPointer<QObject>> startCall(QString, QString, bool video) override {
    log << QStringLiteral("start %1").arg(video);
    co_return QPointer<QObject>(nextCall.data());
  }
  QCoro::Task<QPointer<QObject>> acceptCall(QString, QString, bool video) override {
    log << QStringLiteral("accept %1").arg(video);
    co_return QPointer<QObject>(nextCall.data());
  }
  void rejectCall(const QString&, const QString&) override { log << QStringLiteral("reject"); }
  // As the service does: the call ends at once, its camera already off when it reports the end.
  void hangupCall(const QString&, const QString&) override {
    log << QStringLiteral("hangup");
    if (nextCall && nextCall->status != MeshCallStatus::ended) {
      nextCall->cam = false;
      nextCall->set(MeshCallStatus::ended);
    }
  }
  bool isCallTracked(const QString& id) const override { return tracked.contains(id); }
  bool wasCallBusy(const QString& id) const override { return busy.contains(id); }
  void recordCall(const QString& callId, CallDirection direction, bool video, CallOutcome outcome,
                  const QString& peer, qint64 seconds, const QString& reason) override {
    records.push_back({callId, direction, video, outcome, peer, seconds, reason});
  }
  std::optional<IncomingCallEvent> incomingCall() const override { return incoming; }
  void attachUi() override { log << QStringLiteral("attach"); }
  void detachUi() override { log << QStringLiteral("detach"); }
  QObject* liveCall() const override { return live; }
  // Real calls (the view tests' stages) are read as such, the others as fakes.
  MeshCallStatus statusOf(QObject* call) const override {
    if (auto* mesh = qobject_cast<MeshCall*>(call)) return mesh->status();
    return static_cast<FakeCall*>(call)->status;
  }
  bool camOf(QObject* call) const override {
    if (auto* mesh = qobject_cast<MeshCall*>(call)) return mesh->cam();
    return static_cast<FakeCall*>(call)->cam;
  }
  std::optional<qint64> connectedSinceMsOf(QObject* call) const override {
    if (auto* mesh = qobject_cast<MeshCall*>(call)) {
      return mesh->connectedSince() ? std::optional(mesh->connectedSince()->toMSecsSinceEpoch()) : std::nullopt;
    }
    return static_cast<FakeCall*>(call)->connectedSinceMs;
  }
  std::optional<QString> takeNoticeOf(QObject* call) override {
    if (auto* mesh = qobject_cast<MeshCall*>(call)) return mesh->takeNotice();
    return std::exchange(static_cast<FakeCall*>(call)->notice, std::nullopt);
  }
  std::optional<QString> endNoticeOf(QObject* call) const override {
    if (auto* mesh = qobject_cast<MeshCall*>(call)) return mesh->endNotice();
    return static_cast<FakeCall*>(call)->endNotice;
  }
  std::unique_ptr<CallTones> makeTones() override { return std::make_unique<SilentTones>(); }
  qint64 nowMs() const override { return now; }
};

}  // namespace brindamel::testing
