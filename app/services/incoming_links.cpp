/*
 * Holds one waiting payload in a process-wide slot; take empties it, so a payload is handed out
 * once.
 */
#include "services/incoming_links.h"

namespace brindamel {

PendingConversation& IncomingLinks::pending() {
  static PendingConversation holder;
  return holder;
}

std::optional<QString> IncomingLinks::take() {
  std::optional<QString> payload = pending().value();
  pending().set(std::nullopt);
  return payload;
}

}  // namespace brindamel
