// What a stranger may send, how a stranger's name is tidied, and whether a received group
// invitation is taken. Pure rules applied on the road of every packet; none keeps state.
#pragma once

#include "core/strict_json.h"
#include "models/group.h"

#include <QString>

#include <optional>

namespace brindamel {

class StrangerPolicy {
 public:
  // Inner packet types a stranger's relayed message may carry: chats, their edits and deletes,
  // and group traffic.
  static bool acceptsType(const std::optional<QString>& type);
  // Envelope payloads a stranger (or a blocked account) may hand over the local network: group
  // traffic and pairing only.
  static bool acceptsDirect(const std::optional<QString>& type);
  // See cleanName in models/clean_name.h.
  static std::optional<QString> cleanName(const std::optional<QString>& name);
};

// Callers only tell reject from the other two.
enum class GroupInviteDecision { accept, update, reject };

class GroupInvitePolicy {
 public:
  // `known` is the group this account already holds under the invitation's "group_id", if any.
  // Wrongly typed invitation fields give reject; nothing raises.
  static GroupInviteDecision evaluate(const Group* known, const QString& ownAccountKey,
                                      const Json& invitation, const QString& senderAccountKey,
                                      bool senderIsContact);
};

}  // namespace brindamel
