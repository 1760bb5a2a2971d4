/*
 * Turns the state of one room call into the page's texts and passes ring requests to the shared
 * CallSession. setCall subscribes to the call's change signal; each change runs through _onCall,
 * which hands on a pending notice and then emits changed, so that bindings read title, statusLine
 * and ended afresh from the call. The static helpers take all they need as arguments; ringSheet
 * and ring feed them from the session and the clock.
 */
#include "screens/Calls/voice_room_view_model.h"

#include "calls/widgets/call_session.h"
#include "widgets/snack_bars.h"

#include <QDateTime>
#include <QVariantMap>

#include <algorithm>

namespace brindamel {

QString VoiceRoomViewModel::statusLineFor(MeshCallStatus status, int people) {
  switch (status) {
    case MeshCallStatus::connecting: return QStringLiteral("Conectando…");
    case MeshCallStatus::waiting:
      return people == 1 ? QStringLiteral("Só você na sala") : QStringLiteral("Conectando com os outros…");
    case MeshCallStatus::active:
      return QString::number(people) + (people == 1 ? QStringLiteral(" pessoa") : QStringLiteral(" pessoas")) +
             QStringLiteral(" na sala");
    case MeshCallStatus::ended: return QStringLiteral("Saiu da sala");
  }
  // Reached just for a value outside the enumerators.
  return {};
}

QList<VoiceRoomViewModel::RingEntry> VoiceRoomViewModel::ringEntries(
    const QStringList& candidates, const std::function<QString(QString)>& nameOf,
    const std::function<qint64(QString)>& lastRungAt, qint64 nowMs) {
  QList<RingEntry> entries;
  for (const QString& account : candidates) {
    const qint64 rung = lastRungAt(account);
    // A negative time means never rung and is ruled out first, as the subtraction alone could pass
    // it. At nowMs 100000, a ring at 75000 is recent (25000), one at 70000 is not (30000).
    entries.append({account, nameOf(account), rung >= 0 && nowMs - rung < kRecentRingMs});
  }
  // Stable, so "Ana" and "ana" keep the order the candidates came in.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RingEntry& a, const RingEntry& b) { return a.name.toLower() < b.name.toLower(); });
  return entries;
}

QString VoiceRoomViewModel::ringingNotice(const QStringList& names) {
  if (names.size() == 1) return QStringLiteral("Chamando ") + names.first() + QStringLiteral("…");
  return QStringLiteral("Chamando ") + QString::number(names.size()) + QStringLiteral(" pessoas…");
}

VoiceRoomViewModel::VoiceRoomViewModel(QObject* parent) : QObject(parent) {}

VoiceRoomViewModel::~VoiceRoomViewModel() { disconnect(_connection); }

QObject* VoiceRoomViewModel::call() const { return _call.data(); }

void VoiceRoomViewModel::setCall(QObject* call) {
  auto* mesh = qobject_cast<MeshCall*>(call);
  if (mesh == _call.data()) return;
  // Without this the former call would go on triggering _onCall after the switch. An object that
  // is no MeshCall has been cast to null above and clears the call.
  disconnect(_connection);
  _call = mesh;
  if (mesh) _connection = connect(mesh, &MeshCall::changed, this, &VoiceRoomViewModel::_onCall);
  // Run once by hand, since a notice may already be waiting and the bindings must follow a null
  // call too.
  _onCall();
}

QString VoiceRoomViewModel::title() const { return _call ? _call->config().title : QString(); }

QString VoiceRoomViewModel::statusLine() const {
  if (!_call) return {};
  // The added one is this user: no participants give 1, "Só você na sala" while waiting; three
  // give "4 pessoas na sala" once active.
  return statusLineFor(_call->status(), int(_call->participants().size()) + 1);
}

bool VoiceRoomViewModel::ended() const { return !_call || _call->status() == MeshCallStatus::ended; }

void VoiceRoomViewModel::_onCall() {
  if (_call) {
    if (const std::optional<QString> text = _call->takeNotice()) emit notice(*text);
  }
  emit changed();
}

QVariantList VoiceRoomViewModel::ringSheet(const QString& groupId) const {
  CallSession& session = CallSession::instance();
  const QList<RingEntry> entries = ringEntries(
      session.groupRingCandidates(groupId), [&](const QString& a) { return session.peerName(a); },
      [&](const QString& a) { return qint64(session.lastRungAt(a)); }, QDateTime::currentMSecsSinceEpoch());
  QVariantList list;
  for (const RingEntry& entry : entries) {
    list.append(QVariantMap{{QStringLiteral("account"), entry.account},
                            {QStringLiteral("name"), entry.name},
                            {QStringLiteral("recentlyRung"), entry.recentlyRung}});
  }
  return list;
}

void VoiceRoomViewModel::ring(const QString& groupId, const QStringList& accounts) {
  if (accounts.isEmpty()) return;
  CallSession& session = CallSession::instance();
  const QString error = session.ringGroupMembers(groupId, accounts);
  // A refusal shows the session's text in place of the ringing notice.
  if (!error.isEmpty()) {
    SnackBars::instance().show(error);
    return;
  }
  QStringList names;
  for (const QString& account : accounts) names.append(session.peerName(account));
  SnackBars::instance().show(ringingNotice(names));
}

}  // namespace brindamel
