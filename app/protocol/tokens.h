// Presence tokens: how a contact who holds an account's presence key asks a relay whether one
// of the account's devices is online, without the relay learning the key.
#pragma once

#include "core/strict_json.h"

#include <QString>

namespace brindamel {

class PresenceToken {
 public:
  // Lowercase hex SHA-256 of the presence label, ":", the key, ":", and the mailbox id.
  static QString forMailbox(const QString& presenceKey, const QString& mailboxId);
  // Lowercase hex SHA-256 of the bytes that `tokenHex` encodes: what the account publishes at
  // its relays. Raises InvalidArgumentError for an odd length or a non-hex digit.
  static QString hash(const QString& tokenHex);
  // 64 lowercase hex digits; upper case is refused, since keys are compared as texts.
  static bool isValidKey(const QString& value);
  // Also false for anything that is not a JSON text.
  static bool isValidKey(const Json& value);
};

}  // namespace brindamel
