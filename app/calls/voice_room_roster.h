// Who is in a watched voice room: the verified badge of every session, in the order the room
// announced them.
#pragma once

#include "calls/voice_badge.h"

#include <QList>
#include <QString>

#include <utility>
#include <vector>

namespace brindamel {

class VoiceRoomRoster {
public:
  // Stores the badge of `sid`; a session already present keeps its place and takes the badge.
  void insert(const QString& sid, VoiceBadgeInfo badge);
  // True when `sid` was present.
  bool remove(const QString& sid);
  void clear() { _sessions.clear(); }
  bool contains(const QString& sid) const;
  qsizetype sessionCount() const { return qsizetype(_sessions.size()); }

  // One badge per device, the first session of each device in announcement order: two windows
  // of one device count as one person.
  QList<VoiceBadgeInfo> people() const;

private:
  std::vector<std::pair<QString, VoiceBadgeInfo>> _sessions;
};

}  // namespace brindamel
