#include "models/notification_preview.h"

namespace brindamel {

std::string_view toString(NotificationPreview preview) {
  switch (preview) {
    case NotificationPreview::full: return "full";
    case NotificationPreview::senderOnly: return "senderOnly";
    case NotificationPreview::hidden: return "hidden";
  }
  return "senderOnly";
}

NotificationPreview notificationPreviewFromName(const QString& name) {
  if (name == QLatin1String("full")) return NotificationPreview::full;
  if (name == QLatin1String("hidden")) return NotificationPreview::hidden;
  return NotificationPreview::senderOnly;
}

}  // namespace brindamel
