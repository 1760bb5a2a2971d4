// A person the user has added. Kept by the messaging service, synced between the account's own
// devices and written into backups through its JSON form.
#pragma once

#include "models/json.h"
#include "models/time_point.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace brindamel {

struct Contact {
  // Both hold the contact's account key; x25519PubkeyHex keys the contact everywhere.
  QString peerId{};
  QString x25519PubkeyHex{};
  TimePoint addedAt = nowTime();
  std::optional<QString> lastKnownIp{};
  std::optional<QString> publicEndpoint{};
  std::optional<QString> avatarBase64{};
  std::optional<QString> nickname{};
  int64_t nicknameTs = 0;  // milliseconds; 0 when never set
  std::optional<QString> profileName{};
  int64_t profileTs = 0;  // milliseconds of the newest profile applied; 0 when none
  std::optional<QString> deviceListJson{};  // SignedDeviceList text
  std::optional<QString> presenceKey{};
  std::optional<QString> inviteToken{};

  // A new contact keyed by `accountKey` in both key fields.
  static Contact withKey(const QString& accountKey);

  // True when the trimmed nickname is non-empty and differs from the trimmed profile name.
  bool hasNickname() const;
  // The nickname, else the profile name, else "Contato " and the first 6 characters of the key.
  QString displayName() const;
  // The profile name shown under a nickname; nullopt when there is no nickname to show.
  std::optional<QString> secondaryName() const;

  // Stores the trimmed name (nullopt when it trims to nothing); `at` defaults to now.
  void setNickname(const std::optional<QString>& name, std::optional<int64_t> at = std::nullopt);
  // Applies a profile the contact published; true when anything changed. An older `ts` changes
  // nothing; an equal one is applied.
  bool applyProfile(const std::optional<QString>& avatar, const std::optional<QString>& name, int64_t ts);

  Json toJson() const;
  // Throws RecordFormatError when a key field is missing or a value has the wrong type.
  static Contact fromJson(const Json& object);
};

}  // namespace brindamel
