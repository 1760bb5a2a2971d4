#include "calls/widgets/group_voice_strip_model.h"

#include "calls/widgets/call_session.h"

namespace brindamel {

QString GroupVoiceStripModel::textFor(bool inRoom, const QStringList& names) {
  if (inRoom) return QStringLiteral("Você está na sala de voz");
  if (names.size() > 2) {
    return names[0] + QStringLiteral(", ") + names[1] + QStringLiteral(" e mais ") +
           QString::number(names.size() - 2) + QStringLiteral(" na sala de voz");
  }
  return names.join(QStringLiteral(" e ")) + QStringLiteral(" na sala de voz");
}

GroupVoiceStripModel::GroupVoiceStripModel(QObject* parent) : GroupVoiceStripModel(CallSession::instance(), parent) {}

GroupVoiceStripModel::GroupVoiceStripModel(CallSession& session, QObject* parent)
    : QObject(parent), _session(session) {
  connect(&_session, &CallSession::changed, this, &GroupVoiceStripModel::_read);
}

GroupVoiceStripModel::~GroupVoiceStripModel() {
  if (!_groupId.isEmpty()) _session.unwatchGroup(_groupId);
}

void GroupVoiceStripModel::setGroupId(const QString& groupId) {
  if (groupId == _groupId) return;
  if (!_groupId.isEmpty()) _session.unwatchGroup(_groupId);
  _groupId = groupId;
  if (!_groupId.isEmpty()) _session.watchGroup(_groupId);
  emit groupIdChanged();
  _read();
}

void GroupVoiceStripModel::_read() {
  _inRoom = !_groupId.isEmpty() && _session.isActiveGroup(_groupId);
  _names = _groupId.isEmpty() ? QStringList() : _session.roomPeopleNames(_groupId);
  emit changed();
}

}  // namespace brindamel
