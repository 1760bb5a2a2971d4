#include "calls/widgets/live_bar_model.h"

#include "calls/mesh_call.h"
#include "calls/widgets/call_session.h"

namespace brindamel {

QString LiveBarModel::textFor(const Facts& facts, qint64 nowMs) {
  if (facts.group) {
    QString text = QStringLiteral("Na sala de voz · ") + facts.title + QStringLiteral(" · ") +
                   QString::number(facts.participants + 1);
    if (facts.radio) text += QStringLiteral(" · rádio");
    return text;
  }
  QString text = (facts.radio ? QStringLiteral("Rádio") : QStringLiteral("Em chamada")) + QStringLiteral(" · ") +
                 facts.title;
  if (facts.connectedSinceMs) {
    const qint64 seconds = std::max<qint64>(0, (nowMs - *facts.connectedSinceMs) / 1000);
    text += QStringLiteral(" · %1:%2")
                .arg(seconds / 60, 2, 10, QLatin1Char('0'))
                .arg(seconds % 60, 2, 10, QLatin1Char('0'));
  }
  return text;
}

LiveBarModel::LiveBarModel(QObject* parent)
    : LiveBarModel(CallSession::instance(), TimerClock::system(), [] { return QDateTime::currentMSecsSinceEpoch(); },
                   parent) {}

LiveBarModel::LiveBarModel(CallSession& session, TimerClock& clock, std::function<qint64()> nowMs, QObject* parent)
    : QObject(parent), _session(session), _nowMs(std::move(nowMs)) {
  connect(&_session, &CallSession::changed, this, &LiveBarModel::_read);
  // The clock and the participant count move without a change of the calls service.
  clock.every(1000, this, [this] { _read(); });
  _read();
}

QString LiveBarModel::text() const { return _shown ? textFor(_facts, _nowMs()) : QString(); }

void LiveBarModel::end() { _session.hangupActiveCall(); }

void LiveBarModel::_read() {
  auto* call = qobject_cast<MeshCall*>(_session.activeCall());
  if (call != _call.data()) {
    disconnect(_callConnection);
    _call = call;
    // Radio mode and people joining change the text without a change of the calls service.
    if (call) _callConnection = connect(call, &MeshCall::changed, this, &LiveBarModel::_read);
  }
  const bool shown = call && call->status() != MeshCallStatus::ended && _session.uiAttachCount() == 0;
  Facts facts;
  if (call) {
    facts.group = call->kind() == MeshCallKind::group;
    facts.title = call->config().title;
    facts.participants = int(call->participants().size());
    facts.radio = call->radio();
    if (call->connectedSince()) facts.connectedSinceMs = call->connectedSince()->toMSecsSinceEpoch();
  }
  _shown = shown;
  _facts = facts;
  emit changed();
}

}  // namespace brindamel
