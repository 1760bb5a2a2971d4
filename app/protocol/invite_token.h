// Invite tokens: 16 secure random bytes as 32 lowercase hex digits, carried by contact cards.
#pragma once

#include "core/strict_json.h"

#include <QString>

namespace brindamel {

class InviteToken {
 public:
  static QString generate();
  // Exactly 32 characters of 0-9 and a-f.
  static bool isValid(const QString& value);
  // Also false for anything that is not a JSON text.
  static bool isValid(const Json& value);
};

}  // namespace brindamel
