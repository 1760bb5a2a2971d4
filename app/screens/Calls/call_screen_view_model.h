// CallScreenViewModel: what the one-to-one call page shows and does. It places, answers,
// refuses and ends the call through the account's call part, follows the call it is handed,
// keeps the talk clock and writes the page's call-log entry. The page only lays it out.
#pragma once

#include "calls/mesh_call.h"
#include "models/call_record.h"
#include "platform/timer_clock.h"
#include "services/brindamel_service/brindamel_service_calls.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace brindamel {

class CallTones;

// What the page needs of the account and its calls; the running program uses the account
// service's call part, tests a fake. Calls are handed around as the QObject of the call and read
// back through the backend, so that a fake needs no media.
class CallScreenBackend : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~CallScreenBackend() override = default;

  virtual QCoro::Task<QPointer<QObject>> startCall(QString peer, QString callId, bool video) = 0;
  virtual QCoro::Task<QPointer<QObject>> acceptCall(QString peer, QString callId, bool video) = 0;
  virtual void rejectCall(const QString& peer, const QString& callId) = 0;
  virtual void hangupCall(const QString& peer, const QString& callId) = 0;
  virtual bool isCallTracked(const QString& callId) const = 0;
  virtual bool wasCallBusy(const QString& callId) const = 0;
  // `reason`: the words the page ended with, kept for a call that failed or was refused.
  virtual void recordCall(const QString& callId, CallDirection direction, bool video, CallOutcome outcome,
                          const QString& peer, qint64 durationSeconds, const QString& reason) = 0;
  virtual std::optional<IncomingCallEvent> incomingCall() const = 0;
  // Whether the call was incoming and offered with video, as placed or answered; unknown: nullopt.
  virtual std::optional<std::pair<CallDirection, bool>> placedCall(const QString&) const { return std::nullopt; }
  virtual void attachUi() = 0;
  virtual void detachUi() = 0;
  // The calls service's active call while it is not ended, else null.
  virtual QObject* liveCall() const = 0;

  virtual MeshCallStatus statusOf(QObject* call) const = 0;
  virtual bool camOf(QObject* call) const = 0;
  virtual std::optional<qint64> connectedSinceMsOf(QObject* call) const = 0;
  // The call's pending notice, cleared on the call.
  virtual std::optional<QString> takeNoticeOf(QObject* call) = 0;
  // Why an ended call ended, in the user's words, when it ended on its own for want of a
  // connection (it never connected, or its link went down and stayed down); else nullopt.
  virtual std::optional<QString> endNoticeOf(QObject* call) const = 0;
  virtual std::unique_ptr<CallTones> makeTones() = 0;
  virtual qint64 nowMs() const = 0;

 signals:
  void callAnswered(const QString& callId);
  void callHungUp(const QString& callId);
  void serviceChanged();
};

// The backend over the running account's call part; empty (every call fails) without one.
std::unique_ptr<CallScreenBackend> makeServiceCallScreenBackend();

class CallScreenViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString conversationName MEMBER _name NOTIFY setupChanged)
  Q_PROPERTY(QString peer MEMBER _peer NOTIFY setupChanged)
  Q_PROPERTY(bool video MEMBER _video NOTIFY setupChanged)
  Q_PROPERTY(bool incoming MEMBER _incoming NOTIFY setupChanged)
  Q_PROPERTY(bool autoAccept MEMBER _autoAccept NOTIFY setupChanged)
  Q_PROPERTY(QString callId MEMBER _callId NOTIFY setupChanged)
  Q_PROPERTY(bool reattach MEMBER _reattach NOTIFY setupChanged)
  Q_PROPERTY(int phase READ phase NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(bool live READ live NOTIFY changed)
  Q_PROPERTY(bool showStage READ showStage NOTIFY changed)
  Q_PROPERTY(bool pulsing READ pulsing NOTIFY changed)
  Q_PROPERTY(bool backAllowed READ backAllowed NOTIFY changed)
  Q_PROPERTY(bool callAttached READ callAttached NOTIFY changed)
  Q_PROPERTY(QObject* call READ call NOTIFY changed)

 public:
  enum Phase { Ringing, Calling, Connecting, Active, Ended };
  Q_ENUM(Phase)

  static constexpr int kNoAnswerMs = 50000;
  static constexpr int kCloseMs = 800;
  static constexpr int kCloseWithTextMs = 1600;

  explicit CallScreenViewModel(QObject* parent = nullptr);
  // For tests: the backend and the timers to use.
  CallScreenViewModel(std::unique_ptr<CallScreenBackend> backend, TimerClock& clock, QObject* parent = nullptr);
  ~CallScreenViewModel() override;

  // Makes the backend of every page made from QML from now on; empty: the account's.
  static void setBackendFactoryForTesting(std::function<std::unique_ptr<CallScreenBackend>()> factory);

  // Minutes (not wrapped into hours) and seconds, each at least two digits.
  static QString clockText(qint64 seconds);

  int phase() const { return _phase; }
  QString statusText() const;
  bool live() const { return _phase == Active; }
  bool showStage() const;
  bool pulsing() const { return _phase == Ringing || _phase == Calling; }
  bool backAllowed() const { return _phase == Active || _phase == Ended; }
  bool callAttached() const { return _call != nullptr; }
  QObject* call() const { return _call; }
  qint64 seconds() const { return _seconds; }
  CallScreenBackend& backend() { return *_backend; }

  // Runs once the page's values are set.
  Q_INVOKABLE void begin();
  // "Atender" and "Só voz".
  Q_INVOKABLE void answer(bool video);
  // "Recusar", "Cancelar" and the hang-up control.
  Q_INVOKABLE void hangup() { _hangup(std::nullopt); }

 signals:
  void setupChanged();
  void changed();
  // The page should leave its navigator.
  void closeRequested();

 private slots:
  void _onCallChanged();

 private:
  QCoro::Task<void> _accept(bool video);
  QCoro::Task<void> _place();
  void _attach(QObject* call);
  void _onAnswered(const QString& callId);
  void _onHungUp(const QString& callId);
  void _onServiceChanged();
  void _hangup(std::optional<QString> text);
  void _finish(bool remote, std::optional<QString> text);
  // What the page says when the call ended from elsewhere: busy, the reason it could not go on,
  // or nothing (the plain ending).
  std::optional<QString> _remoteEndText() const;
  void _startTicker();
  void _stopTimers();
  void _stopTones();

  std::unique_ptr<CallScreenBackend> _backend;
  TimerClock& _clock;
  std::unique_ptr<CallTones> _tones;
  QString _name;
  QString _peer;
  bool _video = false;
  bool _incoming = false;
  bool _autoAccept = false;
  QString _callId;
  bool _reattach = false;

  bool _begun = false;
  Phase _phase = Calling;
  QPointer<QObject> _call;
  QMetaObject::Connection _callConnection;
  qint64 _seconds = 0;
  // Deleting one of these cancels its timer (the clock stops at a gone context).
  std::unique_ptr<QObject> _ticker;
  std::unique_ptr<QObject> _noAnswerTimer;
  bool _answered = false;
  bool _accepted = false;  // taken by the other side or here, whether or not it ever connected
  bool _declined = false;  // the other side refused it while it rang there
  bool _recorded = false;
  std::optional<QString> _endText;
};

}  // namespace brindamel
