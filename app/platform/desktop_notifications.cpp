#include "platform/desktop_notifications.h"

#include <QtGlobal>

#if defined(Q_OS_LINUX)
#include "platform/linux/dbus_notification_facility.h"
#elif defined(Q_OS_WIN)
#include "platform/toast_notification_facility.h"
#endif

namespace brindamel {

#if !defined(Q_OS_LINUX) && !defined(Q_OS_WIN)
namespace {

class NoNotificationFacility final : public NotificationFacility {
 public:
  QCoro::Task<bool> initialize(NotificationFacilitySettings, TapHandler) override { co_return false; }
  QCoro::Task<void> show(DesktopNotification) override {
    throw NotificationFacilityError(QStringLiteral("notificações não disponíveis neste sistema"));
    co_return;
  }
  QCoro::Task<void> cancel(std::uint32_t) override { co_return; }
};

}  // namespace
#endif

std::unique_ptr<NotificationFacility> makeDesktopNotificationFacility() {
#if defined(Q_OS_LINUX)
  return std::make_unique<DBusNotificationFacility>(QDBusConnection::sessionBus());
#elif defined(Q_OS_WIN)
  return std::make_unique<ToastNotificationFacility>(win32::makeWinRtToastLayer());
#else
  return std::make_unique<NoNotificationFacility>();
#endif
}

}  // namespace brindamel
