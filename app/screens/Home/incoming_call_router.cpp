#include "screens/Home/incoming_call_router.h"

#include "services/notification_service.h"
#include "widgets/live_routes.h"

namespace brindamel {

IncomingCallRouter::IncomingCallRouter(QObject* parent) : QObject(parent) {}

void IncomingCallRouter::setSource(HomeSource* source) {
  if (source == _source) return;
  disconnect(_connection);
  _source = source;
  if (source) _connection = connect(source, &HomeSource::changed, this, &IncomingCallRouter::check);
  emit sourceChanged();
  check();
}

void IncomingCallRouter::check() {
  if (!_source) return;
  const std::optional<RingingCall> event = _source->incomingCall();
  if (!event || event->id == _lastId) return;
  _lastId = event->id;
  RoutedCall call;
  call.id = event->id;
  call.caller = event->caller;
  call.conversationId = event->caller;
  call.isVideo = event->isVideo;
  call.autoAccept = event->autoAccept;
  call.groupId = event->groupId.value_or(QString());
  if (const std::optional<Conversation> conversation = _source->conversation(event->caller)) {
    call.name = conversation->name;
  } else {
    call.name = QStringLiteral("Peer ") + event->caller.left(6) + QStringLiteral("...");
  }
  // After the current frame: when this screen is gone by then, the id stays remembered.
  _clock->after(0, this, [this, call] { _open(call); });
}

void IncomingCallRouter::_open(RoutedCall call) {
  if (_endNotification) {
    _endNotification(call.autoAccept);
  } else {
    QCoro::connect(NotificationService::instance().endIncomingCall(std::nullopt, std::nullopt, call.autoAccept),
                   this, [] {});
  }
  _route = {{"id", call.id},         {"caller", call.caller},         {"conversationId", call.conversationId},
            {"name", call.name},     {"isVideo", call.isVideo},       {"autoAccept", call.autoAccept},
            {"groupId", call.groupId}};
  emit routeChanged();
  QCoro::Task<void> opening = _opener ? _opener(call) : _openPage(call);
  // A page of an earlier call that closes after this one was routed leaves this one's id alone.
  QCoro::connect(std::move(opening), this, [this, id = call.id] {
    if (_lastId == id) _lastId.reset();
  });
}

QCoro::Task<void> IncomingCallRouter::_openPage(RoutedCall call) {
  QPointer<QQmlComponent> page = call.groupId.isEmpty() ? _callPage : _groupRingPage;
  if (!_navigator || !page) co_return;
  // The account rings only while no call is live: a call page still open for another call is
  // one that is finishing, and the new call takes its place at once instead of waiting behind it.
  bool replaceOpen = false;
  if (QQuickItem* open = LiveRoutes::instance().pageUnder(QStringLiteral("chamada"))) {
    QString shown = open->property("callId").toString();
    if (shown.isEmpty()) shown = open->property("ringId").toString();
    replaceOpen = shown != call.id;
  }
  try {
    co_await LiveRoutes::instance().openOrFocus(_navigator, QStringLiteral("chamada"), page, replaceOpen);
  } catch (const std::exception&) {
    // The page could not be pushed: the id is forgotten so that the next change tries again.
  }
}

}  // namespace brindamel
