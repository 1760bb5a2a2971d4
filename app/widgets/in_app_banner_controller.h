// InAppBannerController: the state of the in-app banner. One notice at a time: a new one
// replaces the shown one and restarts its time; a tap makes its conversation pending; a drag
// upwards dismisses it.
#pragma once

#include "models/in_app_notice.h"

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace brindamel {

class NotificationService;

class InAppBannerController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool hasNotice READ hasNotice NOTIFY noticeChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(QString conversationId READ conversationId NOTIFY noticeChanged)
  Q_PROPERTY(QString title READ title NOTIFY noticeChanged)
  Q_PROPERTY(QString body READ body NOTIFY noticeChanged)
  Q_PROPERTY(QString avatarBase64 READ avatarBase64 NOTIFY noticeChanged)
  Q_PROPERTY(bool isGroup READ isGroup NOTIFY noticeChanged)
  Q_PROPERTY(qreal dragOffset READ dragOffset NOTIFY dragOffsetChanged)

 public:
  static constexpr int kHideMs = 4000;
  static constexpr qreal kDismissDistance = -30;
  static constexpr qreal kDismissSpeed = -300;

  // Listens to the process's notification service.
  explicit InAppBannerController(QObject* parent = nullptr);
  InAppBannerController(NotificationService& service, int hideMs, QObject* parent = nullptr);

  bool hasNotice() const { return _notice.has_value(); }
  // True from a notice's arrival until the banner starts sliding out.
  bool shown() const { return _shown; }
  QString conversationId() const { return _notice ? _notice->conversationId() : QString(); }
  QString title() const { return _notice ? _notice->title() : QString(); }
  QString body() const { return _notice ? _notice->body() : QString(); }
  QString avatarBase64() const { return _notice ? _notice->avatarBase64().value_or(QString()) : QString(); }
  bool isGroup() const { return _notice && _notice->isGroup(); }
  // Only upwards: clamped to -200 .. 0.
  qreal dragOffset() const { return qBound<qreal>(-200, _dragOffset, 0); }

  void show(const InAppNotice& notice);
  // Starts the slide-out; the view calls slideOutFinished() when it has ended.
  Q_INVOKABLE void hide();
  Q_INVOKABLE void open();
  Q_INVOKABLE void slideOutFinished();
  Q_INVOKABLE void dragStarted();
  Q_INVOKABLE void dragMoved(qreal deltaY);
  // `velocityY` in logical pixels per second, negative upwards.
  Q_INVOKABLE void dragEnded(qreal velocityY);

 signals:
  void noticeChanged();
  void shownChanged();
  void dragOffsetChanged();

 private:
  void _setShown(bool shown);
  void _setDragOffset(qreal offset);

  NotificationService& _service;
  QTimer _hideTimer;
  std::optional<InAppNotice> _notice;
  bool _shown = false;
  qreal _dragOffset = 0;
};

}  // namespace brindamel
