// A pending conversation opened by an account that is not a contact. The list is kept encrypted
// as JSON, so the keys are short.
#pragma once

#include "models/json.h"
#include "models/time_point.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace brindamel {

// The largest stranger avatar a request keeps, in characters of base64.
inline constexpr qsizetype kMaxRequestAvatarLength = 262144;

struct MessageRequest {
  QString accountId{};                    // "a": the stranger's account key
  std::optional<QString> name{};          // "n": cleaned
  std::optional<QString> avatarBase64{};  // "av"
  int64_t profileTs = 0;                // "ts": milliseconds of the newest profile applied
  std::optional<QString> deviceListJson{};  // "dl": SignedDeviceList text
  int64_t firstAtMs = nowMillis();        // "f": when the first message arrived

  // "~" + name, or "Desconhecido " + the first 6 characters of the key.
  QString displayName() const;
  // Applies a stranger's profile: the name is cleaned first and an avatar counts only with 1 to
  // 262144 characters. An older `ts` changes nothing. True when anything changed.
  bool applyProfile(const std::optional<QString>& avatar, const std::optional<QString>& name, int64_t ts);

  Json toJson() const;
  // Nullopt unless "a" is a text of exactly 64 characters; throws RecordFormatError when "n",
  // "av" or "dl" is neither a text nor null.
  static std::optional<MessageRequest> fromJson(const Json& object);
};

}  // namespace brindamel
