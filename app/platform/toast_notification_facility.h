// ToastNotificationFacility: the notification facility on Windows toasts. It turns the
// gateway's notifications into toast XML under a tag made of their id, and a tap that the toast
// layer receives on the platform's thread into a call of the tap handler on the UI loop.
#pragma once

#include "platform/notification_facility.h"
#include "platform/win32/toast_layer.h"

#include <QObject>

#include <memory>

namespace brindamel {

class ToastNotificationFacility final : public NotificationFacility {
 public:
  // Made and used on the UI thread.
  explicit ToastNotificationFacility(std::unique_ptr<win32::ToastLayer> layer);

  QCoro::Task<bool> initialize(NotificationFacilitySettings settings, TapHandler onTap) override;
  QCoro::Task<void> show(DesktopNotification notification) override;
  QCoro::Task<void> cancel(std::uint32_t id) override;

 private:
  // Lives on the UI thread; a tap is queued to it. Declared first so that it goes last, after
  // the layer has withdrawn its activator.
  std::unique_ptr<QObject> _uiContext;
  std::unique_ptr<win32::ToastLayer> _layer;
};

}  // namespace brindamel
