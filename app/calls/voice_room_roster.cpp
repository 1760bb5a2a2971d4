#include "calls/voice_room_roster.h"

#include <QSet>

#include <algorithm>

namespace brindamel {

void VoiceRoomRoster::insert(const QString& sid, VoiceBadgeInfo badge) {
  const auto it = std::find_if(_sessions.begin(), _sessions.end(),
                               [&](const auto& entry) { return entry.first == sid; });
  if (it != _sessions.end()) {
    it->second = std::move(badge);
  } else {
    _sessions.emplace_back(sid, std::move(badge));
  }
}

bool VoiceRoomRoster::remove(const QString& sid) {
  const auto it = std::find_if(_sessions.begin(), _sessions.end(),
                               [&](const auto& entry) { return entry.first == sid; });
  if (it == _sessions.end()) return false;
  _sessions.erase(it);
  return true;
}

bool VoiceRoomRoster::contains(const QString& sid) const {
  return std::any_of(_sessions.begin(), _sessions.end(),
                     [&](const auto& entry) { return entry.first == sid; });
}

QList<VoiceBadgeInfo> VoiceRoomRoster::people() const {
  QList<VoiceBadgeInfo> people;
  QSet<QString> seen;
  for (const auto& [sid, badge] : _sessions) {
    if (seen.contains(badge.deviceId)) continue;
    seen.insert(badge.deviceId);
    people.append(badge);
  }
  return people;
}

}  // namespace brindamel
