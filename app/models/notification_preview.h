// How much of an incoming message a desktop notification shows.
#pragma once

#include <QString>

#include <string_view>

namespace brindamel {

enum class NotificationPreview {
  full,        // sender and text
  senderOnly,  // the sender's name only
  hidden,      // neither
};

// The value's name, as the settings record stores it.
std::string_view toString(NotificationPreview preview);
// The value named `name`; senderOnly for any other text.
NotificationPreview notificationPreviewFromName(const QString& name);

}  // namespace brindamel
