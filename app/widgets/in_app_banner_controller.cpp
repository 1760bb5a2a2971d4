#include "widgets/in_app_banner_controller.h"

#include "services/notification_service.h"

namespace brindamel {

InAppBannerController::InAppBannerController(QObject* parent)
    : InAppBannerController(NotificationService::instance(), kHideMs, parent) {}

InAppBannerController::InAppBannerController(NotificationService& service, int hideMs, QObject* parent)
    : QObject(parent), _service(service) {
  _hideTimer.setSingleShot(true);
  _hideTimer.setInterval(hideMs);
  connect(&_hideTimer, &QTimer::timeout, this, &InAppBannerController::hide);
  connect(&_service, &NotificationService::inAppNotices, this, &InAppBannerController::show);
}

void InAppBannerController::show(const InAppNotice& notice) {
  _notice = notice;
  emit noticeChanged();
  _setDragOffset(0);
  _setShown(true);
  _hideTimer.start();
}

void InAppBannerController::hide() {
  _hideTimer.stop();
  _setShown(false);
}

void InAppBannerController::slideOutFinished() {
  // A notice that came during the slide-out stays.
  if (_shown || !_notice) return;
  _notice.reset();
  emit noticeChanged();
}

void InAppBannerController::open() {
  const std::optional<InAppNotice> notice = _notice;
  hide();
  if (notice) _service.pendingConversation().set(notice->conversationId());
}

void InAppBannerController::dragStarted() { _hideTimer.stop(); }

void InAppBannerController::dragMoved(qreal deltaY) { _setDragOffset(_dragOffset + deltaY); }

void InAppBannerController::dragEnded(qreal velocityY) {
  if (_dragOffset < kDismissDistance || velocityY < kDismissSpeed) {
    hide();
    return;
  }
  _setDragOffset(0);
  _hideTimer.start();
}

void InAppBannerController::_setShown(bool shown) {
  if (_shown == shown) return;
  _shown = shown;
  emit shownChanged();
}

void InAppBannerController::_setDragOffset(qreal offset) {
  const qreal before = dragOffset();
  _dragOffset = offset;
  if (dragOffset() != before) emit dragOffsetChanged();
}

}  // namespace brindamel
