// IncomingLinks: a contact-card link that reached the program from outside, held until the home
// screen takes it.
#pragma once

#include "services/notification_service.h"

#include <optional>

namespace brindamel {

class IncomingLinks final {
 public:
  IncomingLinks() = delete;
  static PendingConversation& pending();
  // The waiting payload, now cleared.
  static std::optional<QString> take();
};

}  // namespace brindamel
