/*
 * Drives the call page from ringing or dialling through connecting and active to ended, and writes
 * the call's log entry on the way out. The view model owns the phase, the tones and the timers,
 * and reaches the account's calls through a CallScreenBackend. begin() must run once after the
 * call's setup is in place; it attaches the page and then reattaches, rings or dials. Later
 * changes arrive as backend signals or as changed() from the call object, and the paths that end
 * the call meet in _finish, which acts once.
 */
#include "screens/Calls/call_screen_view_model.h"

#include "calls/brindamel_service_calls.h"
#include "calls/call_platform.h"
#include "services/accounts/account_manager.h"
#include "services/brindamel_service.h"
#include "widgets/snack_bars.h"

#include <QDateTime>

namespace brindamel {

namespace {

// The running account's call part, followed for the life of one page.
class ServiceCallScreenBackend final : public CallScreenBackend {
 public:
  // The backend stays bound to the service running at this moment, even if another account starts
  // later. With no service, or a calls part of another type, _calls stays null and the methods
  // below answer with null, false or nullopt.
  ServiceCallScreenBackend() {
    BrindamelService* service = AccountManager::instance().running();
    if (!service) return;
    _service = service;
    _calls = dynamic_cast<BrindamelServiceCalls*>(service->callsPart());
    connect(service, &BrindamelService::changed, this, &CallScreenBackend::serviceChanged);
    if (!_calls) return;
    connect(_calls, &AccountCalls::callAnswered, this, &CallScreenBackend::callAnswered);
    connect(_calls, &AccountCalls::callHungUp, this, &CallScreenBackend::callHungUp);
  }

  QCoro::Task<QPointer<QObject>> startCall(QString peer, QString callId, bool video) override {
    // The arguments and this pointer live in the coroutine, and after the await only locals are
    // used, so the page may destroy the backend while the call is starting.
    QPointer<BrindamelServiceCalls> calls = _calls;
    if (!calls) co_return QPointer<QObject>();
    QPointer<MeshCall> call = co_await calls->startCall(peer, callId, video);
    // Passing through QPointer means a call destroyed in the meantime arrives as null, which
    // _attach treats as a failed start.
    co_return QPointer<QObject>(call.data());
  }
  QCoro::Task<QPointer<QObject>> acceptCall(QString peer, QString callId, bool video) override {
    QPointer<BrindamelServiceCalls> calls = _calls;
    if (!calls) co_return QPointer<QObject>();
    QPointer<MeshCall> call = co_await calls->acceptCall(peer, callId, video);
    co_return QPointer<QObject>(call.data());
  }
  void rejectCall(const QString& peer, const QString& callId) override {
    if (_calls) _calls->rejectCall(peer, callId);
  }
  void hangupCall(const QString& peer, const QString& callId) override {
    if (_calls) _calls->hangupCall(peer, callId);
  }
  bool isCallTracked(const QString& callId) const override { return _calls && _calls->isCallTracked(callId); }
  bool wasCallBusy(const QString& callId) const override { return _calls && _calls->wasCallBusy(callId); }
  void recordCall(const QString& callId, CallDirection direction, bool video, CallOutcome outcome, const QString& peer,
                  qint64 durationSeconds, const QString& reason) override {
    if (_calls) _calls->recordCall(callId, direction, video, outcome, peer, durationSeconds, reason);
  }
  std::optional<IncomingCallEvent> incomingCall() const override {
    return _calls ? _calls->incomingCall() : std::nullopt;
  }
  std::optional<std::pair<CallDirection, bool>> placedCall(const QString& callId) const override {
    const auto placed = _calls ? _calls->placedCall(callId) : std::nullopt;
    if (!placed) return std::nullopt;
    return std::pair(placed->direction, placed->isVideo);
  }
  void attachUi() override {
    if (!_calls) return;
    _attachedTo = &_calls->calls();
    _attachedTo->attachUi();
  }
  void detachUi() override {
    // The attachment goes back to the calls service it was taken from, even after a switch.
    if (_attachedTo) _attachedTo->detachUi();
    _attachedTo = nullptr;
  }
  QObject* liveCall() const override {
    if (!_calls || !_calls->calls().hasLiveCall()) return nullptr;
    return _calls->calls().active();
  }
  MeshCallStatus statusOf(QObject* call) const override {
    auto* mesh = qobject_cast<MeshCall*>(call);
    // A null or foreign object reads as ended, so a caller does not wait on a call that cannot
    // progress.
    return mesh ? mesh->status() : MeshCallStatus::ended;
  }
  bool camOf(QObject* call) const override {
    auto* mesh = qobject_cast<MeshCall*>(call);
    return mesh && mesh->cam();
  }
  std::optional<qint64> connectedSinceMsOf(QObject* call) const override {
    auto* mesh = qobject_cast<MeshCall*>(call);
    if (!mesh || !mesh->connectedSince()) return std::nullopt;
    return mesh->connectedSince()->toMSecsSinceEpoch();
  }
  std::optional<QString> takeNoticeOf(QObject* call) override {
    auto* mesh = qobject_cast<MeshCall*>(call);
    return mesh ? mesh->takeNotice() : std::nullopt;
  }
  std::optional<QString> endNoticeOf(QObject* call) const override {
    auto* mesh = qobject_cast<MeshCall*>(call);
    return mesh ? mesh->endNotice() : std::nullopt;
  }
  std::unique_ptr<CallTones> makeTones() override { return createCallTones(); }
  qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }

 private:
  QPointer<BrindamelService> _service;
  QPointer<BrindamelServiceCalls> _calls;
  QPointer<CallsService> _attachedTo;
};

}  // namespace

std::unique_ptr<CallScreenBackend> makeServiceCallScreenBackend() {
  return std::make_unique<ServiceCallScreenBackend>();
}

namespace {
std::function<std::unique_ptr<CallScreenBackend>()>& backendFactory() {
  // An empty factory, the initial state, makes the public constructor use the service backend;
  // setting an empty function brings that back.
  static std::function<std::unique_ptr<CallScreenBackend>()> factory;
  return factory;
}
}  // namespace

void CallScreenViewModel::setBackendFactoryForTesting(std::function<std::unique_ptr<CallScreenBackend>()> factory) {
  backendFactory() = std::move(factory);
}

CallScreenViewModel::CallScreenViewModel(QObject* parent)
    : CallScreenViewModel(backendFactory() ? backendFactory()() : makeServiceCallScreenBackend(), TimerClock::system(),
                          parent) {}

// _tones is made by _backend, and members initialize in declaration order, so _backend must stay
// declared before _tones.
CallScreenViewModel::CallScreenViewModel(std::unique_ptr<CallScreenBackend> backend, TimerClock& clock,
                                         QObject* parent)
    : QObject(parent), _backend(std::move(backend)), _clock(clock), _tones(_backend->makeTones()) {}

CallScreenViewModel::~CallScreenViewModel() {
  // Disconnecting first keeps changes announced during the detach away from an object being
  // destroyed. Nothing here hangs up, and detachUi runs only to balance the attachUi of begin().
  disconnect(_callConnection);
  if (_begun) _backend->detachUi();
  _stopTimers();
  _stopTones();
}

QString CallScreenViewModel::clockText(qint64 seconds) {
  // Minutes are not folded into hours: 75 gives "01:15" and 3600 gives "60:00".
  return QStringLiteral("%1:%2")
      .arg(seconds / 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString CallScreenViewModel::statusText() const {
  switch (_phase) {
    case Ringing:
      return _video ? QStringLiteral("Chamada de vídeo recebida…") : QStringLiteral("Chamada recebida…");
    case Calling: return QStringLiteral("Chamando…");
    case Connecting: return QStringLiteral("Conectando…");
    case Active: return clockText(_seconds);
    case Ended: return _endText.value_or(QStringLiteral("Chamada encerrada"));
  }
  return {};
}

bool CallScreenViewModel::showStage() const {
  if (!_call) return false;
  if (_phase == Active || _phase == Connecting) return true;
  // While the other side has not answered, the stage is worth showing only for the user's own
  // camera picture.
  return _phase == Calling && _backend->camOf(_call);
}

void CallScreenViewModel::begin() {
  // A second run would attach the page and connect the signals twice.
  if (_begun) return;
  _begun = true;
  _backend->attachUi();
  _phase = _incoming ? Ringing : Calling;
  connect(_backend.get(), &CallScreenBackend::callAnswered, this, &CallScreenViewModel::_onAnswered);
  connect(_backend.get(), &CallScreenBackend::callHungUp, this, &CallScreenViewModel::_onHungUp);
  connect(_backend.get(), &CallScreenBackend::serviceChanged, this, &CallScreenViewModel::_onServiceChanged);

  if (_reattach) {
    QObject* live = _backend->liveCall();
    if (!live) {
      // The call ended between the tap and now: there is nothing to show, and placing a call
      // with the old id would ring the other person again.
      _recorded = true;
      // _recorded is already set, so _finish leaves the log alone.
      _finish(/*remote=*/false, std::nullopt);
      return;
    }
    // The bar knows only the call, not how it began; the log entry needs both.
    if (const auto placed = _backend->placedCall(_callId)) {
      _incoming = placed->first == CallDirection::incoming;
      _video = placed->second;
      emit setupChanged();
    }
    // Phase and _answered are set before _attach, so _onCallChanged does not treat the running
    // call as newly connected, and its end is logged as answered.
    _phase = Active;
    _answered = true;
    if (auto since = _backend->connectedSinceMsOf(live)) {
      // Connected at 10000 ms and now 75500 ms gives 65 seconds. The floor of 0 covers a system
      // clock that was set back.
      _seconds = std::max<qint64>(0, (_backend->nowMs() - *since) / 1000);
    }
    _attach(live);
    _startTicker();
    emit changed();
    return;
  }

  if (_incoming) {
    if (_autoAccept) {
      QPointer<CallScreenViewModel> self(this);
      // Accepting waits for the next turn of the clock, so begin() can finish and announce Ringing
      // first. The phase is checked again because the user may have answered or refused by then.
      _clock.after(0, this, [self] {
        if (self && self->_phase == Ringing) self->_accept(self->_video);
      });
    } else {
      _tones->ring();
    }
    emit changed();
    return;
  }

  _tones->dial();
  // The object is the timer's context, and resetting it is how the rest of the class cancels the
  // wait. The wait starts before _place, so time spent in startCall counts towards it.
  _noAnswerTimer = std::make_unique<QObject>();
  _clock.after(kNoAnswerMs, _noAnswerTimer.get(), [this] {
    if (_phase == Calling) _hangup(QStringLiteral("Sem resposta"));
  });
  emit changed();
  _place();
}

QCoro::Task<void> CallScreenViewModel::_place() {
  QPointer<CallScreenViewModel> self(this);
  QPointer<QObject> call = co_await _backend->startCall(_peer, _callId, _video);
  // The page may close during the await, so no member may be touched before this check. If it
  // merely ended, _attach sees Ended and drops the call.
  if (!self) co_return;
  _attach(call.data());
}

void CallScreenViewModel::answer(bool video) { _accept(video); }

QCoro::Task<void> CallScreenViewModel::_accept(bool video) {
  // The button, the automatic accept and _onServiceChanged all lead here. Leaving Ringing before
  // the await makes a second request return at once.
  if (_phase != Ringing) co_return;
  QPointer<CallScreenViewModel> self(this);
  _tones->stop();
  _phase = Connecting;
  // From here on, an end before the call becomes active is logged as failed instead of rejected.
  _accepted = true;
  emit changed();
  QPointer<QObject> call = co_await _backend->acceptCall(_peer, _callId, video);
  if (!self) co_return;
  _attach(call.data());
}

void CallScreenViewModel::_attach(QObject* call) {
  if (_phase == Ended) return;
  if (!call) {
    _finish(/*remote=*/false, QStringLiteral("Não foi possível iniciar a chamada"));
    return;
  }
  // An earlier call object must stop driving the page before a new one is connected.
  disconnect(_callConnection);
  _call = call;
  // Both the engine's calls and the test fakes announce their changes as changed().
  _callConnection = connect(call, SIGNAL(changed()), this, SLOT(_onCallChanged()));
  // The call may have become active or ended before the connection existed, so its present state
  // is read once by hand.
  _onCallChanged();
}

void CallScreenViewModel::_onCallChanged() {
  if (!_call) return;
  const MeshCallStatus status = _backend->statusOf(_call);
  // Runs on the first active report only; later ones find the phase already Active and just
  // refresh the page.
  if (status == MeshCallStatus::active && _phase != Active && _phase != Ended) {
    _noAnswerTimer.reset();
    _tones->stop();
    _answered = true;
    _phase = Active;
    _startTicker();
  }
  // Once the page has ended, a change only repaints it, so the end text and the log entry stay as
  // _finish left them.
  if (status != MeshCallStatus::ended || _phase == Ended) {
    if (_phase != Ended) {
      if (const std::optional<QString> notice = _backend->takeNoticeOf(_call)) SnackBars::instance().show(*notice);
    }
    emit changed();
    return;
  }
  // The call object ended while the service still tracks the id, so the service is told too.
  // Should that bring callHungUp back at once, _onHungUp finishes the page and the _finish below
  // does nothing.
  if (_backend->isCallTracked(_callId)) _backend->hangupCall(_peer, _callId);
  _finish(/*remote=*/true, _remoteEndText());
}

void CallScreenViewModel::_onAnswered(const QString& callId) {
  // The signal covers every call of the account, hence the id check. The page stays in Connecting
  // until the call object itself reports active.
  if (callId != _callId || _phase != Calling) return;
  _noAnswerTimer.reset();
  _tones->stop();
  _phase = Connecting;
  _accepted = true;
  emit changed();
}

void CallScreenViewModel::_onHungUp(const QString& callId) {
  if (callId != _callId) return;
  // Marks an end by the other side before any answer; _finish logs it as rejected instead of
  // cancelled.
  if (!_incoming && _phase == Calling) _declined = true;
  _finish(/*remote=*/true, _remoteEndText());
}

std::optional<QString> CallScreenViewModel::_remoteEndText() const {
  // Busy takes precedence over the call's own notice. With neither, statusText falls back to its
  // general ending text.
  if (_backend->wasCallBusy(_callId)) return QStringLiteral("Ocupado");
  if (_call && _backend->statusOf(_call) == MeshCallStatus::ended) return _backend->endNoticeOf(_call);
  return std::nullopt;
}

void CallScreenViewModel::_onServiceChanged() {
  if (!_incoming || _phase != Ringing) return;
  const std::optional<IncomingCallEvent> event = _backend->incomingCall();
  // The event can gain autoAccept while the page is already ringing; the id check keeps another
  // incoming call from answering this one.
  if (event && event->callId == _callId && event->autoAccept) _accept(_video);
}

void CallScreenViewModel::_hangup(std::optional<QString> text) {
  if (_phase == Ended) return;
  // Read before _finish, which sets the phase to Ended and would hide that the call was still
  // ringing.
  const bool refusing = _incoming && _phase == Ringing;
  // The page ends first: hanging up ends the call at once, with its camera already off, and
  // that change must neither read as the other side's doing (losing this text) nor log the
  // camera as it is after leaving.
  _finish(/*remote=*/false, std::move(text));
  if (refusing) {
    _backend->rejectCall(_peer, _callId);
  } else {
    _backend->hangupCall(_peer, _callId);
  }
}

void CallScreenViewModel::_finish(bool remote, std::optional<QString> text) {
  if (_phase == Ended) return;
  _stopTimers();
  _tones->stop();
  // Played after stop(), which would otherwise cut it off together with the ringing or dialling
  // tone.
  _tones->hangup();
  if (!_recorded) {
    _recorded = true;
    // A call the other side gave up while it rang here is logged as missed by the service.
    const bool givenUpWhileRinging = remote && _incoming && _phase == Ringing;
    if (!givenUpWhileRinging) {
      // A voice call whose camera is on at the end is logged as video.
      const bool video = _video || (_call && _backend->camOf(_call));
      CallOutcome outcome = CallOutcome::answered;
      QString reason;
      // The order of these tests decides the outcome. No answer on an outgoing call has neither
      // flag and becomes cancelled; a refusal by the other side sets _declined and becomes
      // rejected; a failure after accepting becomes failed, with the text as its reason.
      if (!_answered && _accepted) {
        outcome = CallOutcome::failed;
        reason = text.value_or(QString());
      } else if (!_answered && _declined) {
        outcome = CallOutcome::rejected;
        if (_backend->wasCallBusy(_callId)) reason = text.value_or(QString());
      } else if (!_answered) {
        outcome = _incoming ? CallOutcome::rejected : CallOutcome::cancelled;
      }
      _backend->recordCall(_callId, _incoming ? CallDirection::incoming : CallDirection::outgoing, video, outcome,
                           _peer, _seconds, reason);
    }
  }
  // Changed only now, because the test for a call given up while ringing needs the old phase.
  _phase = Ended;
  _endText = text;
  emit changed();
  // An ending with a text has its own delay before closing, so the text can be read.
  _clock.after(text ? kCloseWithTextMs : kCloseMs, this, [this] { emit closeRequested(); });
}

void CallScreenViewModel::_startTicker() {
  // A second ticker would make the clock run at double speed.
  if (_ticker) return;
  _ticker = std::make_unique<QObject>();
  // Counts on from _seconds, which is 0 for a new call or the elapsed time computed when
  // reattaching.
  _clock.every(1000, _ticker.get(), [this] {
    _seconds += 1;
    emit changed();
  });
}

void CallScreenViewModel::_stopTimers() {
  _ticker.reset();
  _noAnswerTimer.reset();
}

void CallScreenViewModel::_stopTones() {
  if (_tones) _tones->stop();
}

}  // namespace brindamel
