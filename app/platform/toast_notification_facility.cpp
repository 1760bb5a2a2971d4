#include "platform/toast_notification_facility.h"

#include "platform/win32/toast_support.h"
#include "platform/win32/toast_xml.h"

#include <QMetaObject>

namespace brindamel {
namespace {

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

[[noreturn]] void fail(const win32::ToastOutcome& outcome) {
  throw NotificationFacilityError(QString::fromStdString(outcome.error));
}

}  // namespace

ToastNotificationFacility::ToastNotificationFacility(std::unique_ptr<win32::ToastLayer> layer)
    : _uiContext(std::make_unique<QObject>()), _layer(std::move(layer)) {}

QCoro::Task<bool> ToastNotificationFacility::initialize(NotificationFacilitySettings settings, TapHandler onTap) {
  QObject* context = _uiContext.get();
  win32::UiDispatcher dispatcher = [context](std::function<void()> work) {
    // Safe from any thread: the call is queued to the context's (the UI) thread.
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
  };
  win32::ToastTapHandler tap = [onTap = std::move(onTap)](const std::string& payload) {
    if (onTap) onTap(QString::fromStdString(payload));
  };
  const win32::ToastOutcome outcome = _layer->initialize(
      {utf8(settings.applicationName), utf8(settings.applicationUserModelId), utf8(settings.toastActivatorClassId),
       utf8(settings.iconPath)},
      std::move(tap), std::move(dispatcher));
  if (!outcome.ok) fail(outcome);
  co_return true;
}

QCoro::Task<void> ToastNotificationFacility::show(DesktopNotification notification) {
  // Windows shows only the title and the body; the payload travels as the launch argument.
  const win32::ToastOutcome outcome =
      _layer->show(win32::toastTag(notification.id),
                   win32::toastXml(utf8(notification.title), utf8(notification.body), utf8(notification.payload)));
  if (!outcome.ok) fail(outcome);
  co_return;
}

QCoro::Task<void> ToastNotificationFacility::cancel(std::uint32_t id) {
  const win32::ToastOutcome outcome = _layer->cancel(win32::toastTag(id));
  if (!outcome.ok) fail(outcome);
  co_return;
}

}  // namespace brindamel
