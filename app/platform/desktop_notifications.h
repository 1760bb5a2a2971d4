// The notification facility of the desktop the program runs on.
#pragma once

#include "platform/notification_facility.h"

#include <memory>

namespace brindamel {

// The freedesktop notification service on the session bus on Linux, toasts on Windows. On a
// desktop without a facility of its own, one whose set-up answers false, so notifications stay
// off.
std::unique_ptr<NotificationFacility> makeDesktopNotificationFacility();

}  // namespace brindamel
