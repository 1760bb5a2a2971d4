// IncomingCallRouter: on every change of the account, routes a pending incoming call or group
// ring to its ringing page, once per call id: the id is remembered until that page closes, so
// the many changes during one ringing open nothing more, and the same id still pending after
// the page closed is routed again.
#pragma once

#include "platform/timer_clock.h"
#include "screens/Home/home_source.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace brindamel {

struct RoutedCall {
  QString id;
  QString caller;
  QString conversationId;  // the caller's key
  QString name;            // the conversation's name, or "Peer " and 6 characters of the key
  bool isVideo = false;
  bool autoAccept = false;
  QString groupId;  // non-empty for a group ring
};

class IncomingCallRouter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(brindamel::HomeSource* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(QQuickItem* navigator MEMBER _navigator NOTIFY pagesChanged)
  Q_PROPERTY(QQmlComponent* callPage MEMBER _callPage NOTIFY pagesChanged)
  Q_PROPERTY(QQmlComponent* groupRingPage MEMBER _groupRingPage NOTIFY pagesChanged)
  // The call being opened, for the page made from callPage or groupRingPage: {"id", "caller",
  // "conversationId", "name", "isVideo", "autoAccept", "groupId"}.
  Q_PROPERTY(QVariantMap route READ route NOTIFY routeChanged)

 public:
  // Opens the page of a routed call and completes when it closes (or at once when a call page
  // was only brought forward).
  using Opener = std::function<QCoro::Task<void>(RoutedCall)>;
  // Ends the incoming-call notification.
  using NotificationEnder = std::function<void(bool stopTone)>;

  explicit IncomingCallRouter(QObject* parent = nullptr);

  HomeSource* source() const { return _source; }
  void setSource(HomeSource* source);
  QVariantMap route() const { return _route; }
  std::optional<QString> lastRoutedId() const { return _lastId; }

  void setOpenerForTesting(Opener opener) { _opener = std::move(opener); }
  void setNotificationEnderForTesting(NotificationEnder ender) { _endNotification = std::move(ender); }
  void setClockForTesting(TimerClock* clock) { _clock = clock; }

  // What every change of the account runs.
  void check();

 signals:
  void sourceChanged();
  void pagesChanged();
  void routeChanged();

 private:
  void _open(RoutedCall call);
  QCoro::Task<void> _openPage(RoutedCall call);

  QPointer<HomeSource> _source;
  QMetaObject::Connection _connection;
  QPointer<QQuickItem> _navigator;
  QPointer<QQmlComponent> _callPage;
  QPointer<QQmlComponent> _groupRingPage;
  QVariantMap _route;
  std::optional<QString> _lastId;
  Opener _opener;
  NotificationEnder _endNotification;
  TimerClock* _clock = &TimerClock::system();
};

}  // namespace brindamel
