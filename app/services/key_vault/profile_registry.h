// The registry of the device's account profiles and its text form (stored encrypted).
#pragma once

#include "models/json.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace brindamel {

struct ProfileEntry {
  QString id;
  QString accountId;
  QString name;
  std::optional<QString> avatarBase64;
  std::int64_t unread = 0;
  bool removing = false;
  std::int64_t createdAt = 0;  // milliseconds since the epoch

  Json toJson() const;
  // Absent unless an object with a valid "id"; a field of the wrong type throws.
  static std::optional<ProfileEntry> fromJson(const Json& value);
};

struct ProfileRegistry {
  std::vector<ProfileEntry> profiles;
  QString activeId;
  QStringList pendingWipe;
  std::vector<Json> pendingDeposits;

  // One entry "p0" created at 0, active "p0": stands in for a registry never stored.
  static ProfileRegistry legacy();
  // Absent for a text that is not a readable registry, or one without valid profiles.
  static std::optional<ProfileRegistry> decode(const QString& text);
  QString encode() const;

  ProfileEntry* byId(const QString& id);
  const ProfileEntry* byId(const QString& id) const;
  // The entry of activeId, else the first entry.
  const ProfileEntry* active() const;
  int liveCount() const;  // entries not marked removing
};

}  // namespace brindamel
