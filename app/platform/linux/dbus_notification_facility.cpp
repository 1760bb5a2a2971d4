/*
 * Shows, replaces and closes desktop notifications through the freedesktop D-Bus service, and
 * turns a click on one into a call of the tap handler. initialize comes first: it stores the
 * application name, icon and handler, subscribes to the service's signals and learns whether
 * bodies are read as markup. show and cancel then queue on one chain, so a later call sees the ids
 * recorded by an earlier one. Two maps carry the state: _serverIds leads from the caller's id to
 * the server's, _shown from the server's id back to the caller's id and payload.
 */
#include "platform/linux/dbus_notification_facility.h"

#include <QCoro/QCoroDBus>
#include <QCoro/QCoroFuture>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QFuture>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <utility>

namespace brindamel {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Both the key sent with Notify and the one awaited in ActionInvoked; by the protocol, it stands
// for a click on the notification itself.
const QString kDefaultAction = QStringLiteral("default");

// A server that does not answer within this time is treated as failed; the caller logs it.
constexpr int kCallTimeoutMs = 10000;

// Urgency levels of the freedesktop notification protocol.
constexpr uchar kUrgencyNormal = 1;
constexpr uchar kUrgencyCritical = 2;

}  // namespace

DBusNotificationFacility::DBusNotificationFacility(QDBusConnection connection, QObject* parent)
    : QObject(parent), _connection(std::move(connection)) {}

DBusNotificationFacility::~DBusNotificationFacility() {
  if (!_listening) return;
  _connection.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                         SLOT(_onActionInvoked(uint, QString)));
  _connection.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                         SLOT(_onNotificationClosed(uint, uint)));
}

// Works in one pass over the source, so an ampersand it has just written is never escaped again:
// "a<b&c" becomes "a&lt;b&amp;c". Quotes pass unchanged.
QString DBusNotificationFacility::escapeBodyMarkup(const QString& text) {
  QString escaped;
  escaped.reserve(text.size());
  for (const QChar c : text) {
    if (c == u'&') {
      escaped += QStringLiteral("&amp;");
    } else if (c == u'<') {
      escaped += QStringLiteral("&lt;");
    } else if (c == u'>') {
      escaped += QStringLiteral("&gt;");
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// May be called again: settings and handler are replaced, while the subscriptions are made once.
// Gives false when the object was destroyed during the wait; an unreachable bus, a refused
// subscription or a failed capabilities call raises.
QCoro::Task<bool> DBusNotificationFacility::initialize(NotificationFacilitySettings settings,
                                                       TapHandler onTap) {
  if (!_connection.isConnected()) {
    throw NotificationFacilityError(QStringLiteral("barramento D-Bus inacessível: ") +
                                    _connection.lastError().message());
  }
  _applicationName = settings.applicationName;
  _iconPath = settings.iconPath;
  _onTap = std::move(onTap);
  if (!_listening) {
    // Naming the service makes QtDBus accept these signals only from the name's current owner,
    // so another program on the bus cannot forge a tap.
    const bool tapping = _connection.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"),
                                             this, SLOT(_onActionInvoked(uint, QString)));
    const bool closing = _connection.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"),
                                             this, SLOT(_onNotificationClosed(uint, uint)));
    if (!tapping || !closing) {
      throw NotificationFacilityError(QStringLiteral("não foi possível ouvir o serviço de notificações"));
    }
    _watcher = new QDBusServiceWatcher(kService, _connection, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(_watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, [this] { _onServerOwnerChanged(); });
    // Set only once both signals and the watcher are in place; a second subscription would deliver
    // a tap twice.
    _listening = true;
  }
  // Kept in the coroutine frame, it turns null if the object is deleted during a co_await. After
  // each wait it must be checked before a member is touched.
  const QPointer<DBusNotificationFacility> alive = this;
  // Emptied before asking, so that if the question fails the next _show asks again.
  _bodyMarkup.reset();
  QCoro::Task<void> learning = _learnCapabilities();
  co_await learning;
  co_return alive != nullptr;
}

QCoro::Task<void> DBusNotificationFacility::show(DesktopNotification notification) {
  const QPointer<DBusNotificationFacility> alive = this;
  // The task runs at once up to its first wait, so turns are taken in the order of the calls. The
  // turn is a local and thus outlives the awaited _show, even when that raises.
  const SerialChain::Turn turn = _calls.take();
  const QFuture<void> previous = turn.previous();
  if (!previous.isFinished()) co_await previous;
  if (!alive) co_return;
  QCoro::Task<void> showing = _show(std::move(notification));
  co_await showing;
}

// Shares the chain with show: a cancel made right after a show of the same id waits until the
// server's id is recorded. Without that wait, _cancel would find no entry and close nothing.
QCoro::Task<void> DBusNotificationFacility::cancel(std::uint32_t id) {
  const QPointer<DBusNotificationFacility> alive = this;
  const SerialChain::Turn turn = _calls.take();
  const QFuture<void> previous = turn.previous();
  if (!previous.isFinished()) co_await previous;
  if (!alive) co_return;
  QCoro::Task<void> cancelling = _cancel(id);
  co_await cancelling;
}

std::optional<uint> DBusNotificationFacility::serverIdForTesting(std::uint32_t id) const {
  const auto it = _serverIds.constFind(id);
  if (it == _serverIds.cend()) return std::nullopt;
  return *it;
}

QCoro::Task<void> DBusNotificationFacility::_show(DesktopNotification notification) {
  const QPointer<DBusNotificationFacility> alive = this;
  // Empty after the service changed owner or an earlier question failed.
  if (!_bodyMarkup) {
    QCoro::Task<void> learning = _learnCapabilities();
    co_await learning;
    if (!alive) co_return;
  }
  const NotificationDescriptor& descriptor = notification.descriptor;
  QVariantMap hints;
  // The protocol wants a byte here; a plain int would travel as another D-Bus type.
  hints.insert(QStringLiteral("urgency"),
               QVariant::fromValue<uchar>(descriptor.criticalUrgency ? kUrgencyCritical : kUrgencyNormal));
  if (descriptor.category == NotificationCategory::message) {
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
  }
  QStringList actions;
  // The protocol takes actions as a flat list of key and label pairs.
  if (!descriptor.actionLabel.isEmpty()) actions << kDefaultAction << descriptor.actionLabel;
  // Zero asks for a new notification; any other value asks the server to replace that one.
  const uint replaces = _serverIds.value(notification.id, 0);
  // Message texts come from other people: on a server that reads markup they must not become
  // links, images or formatting.
  const QString body = *_bodyMarkup ? escapeBodyMarkup(notification.body) : notification.body;

  QDBusMessage call = _methodCall(QStringLiteral("Notify"));
  // The C++ types fix the D-Bus signature, hence the uint and the int. A timeout of -1 leaves the
  // duration to the server.
  call << _applicationName << replaces << _iconPath << notification.title << body << actions << hints
       << int(descriptor.timeoutMs.value_or(-1));
  QCoro::Task<QDBusMessage> sending = _send(std::move(call));
  const QDBusMessage reply = co_await sending;
  if (!alive) co_return;
  if (reply.signature() != QStringLiteral("u")) {
    throw NotificationFacilityError(QStringLiteral("resposta inesperada do serviço de notificações"));
  }
  const uint serverId = reply.arguments().constFirst().toUInt();
  // If caller id 7 stood under 41 and the reply is 42, entry 41 goes, so a late close of 41 no
  // longer touches id 7.
  if (replaces != 0 && replaces != serverId) _shown.remove(replaces);
  // A server id that stood for another of our notifications no longer does.
  const auto previous = _shown.constFind(serverId);
  // If 42 last stood for id 3 and now answers for id 7, id 3 loses its entry; otherwise cancelling
  // 3 would close 7.
  if (previous != _shown.cend() && previous->id != notification.id) _serverIds.remove(previous->id);
  _serverIds.insert(notification.id, serverId);
  _shown.insert(serverId, Shown{notification.id, notification.payload});
}

QCoro::Task<void> DBusNotificationFacility::_cancel(std::uint32_t id) {
  const QPointer<DBusNotificationFacility> alive = this;
  const auto it = _serverIds.constFind(id);
  if (it == _serverIds.cend()) co_return;
  // Copied before the wait, since a close signal arriving meanwhile may erase the entry behind the
  // iterator.
  const uint serverId = *it;
  QDBusMessage call = _methodCall(QStringLiteral("CloseNotification"));
  call << serverId;
  QCoro::Task<QDBusMessage> sending = _send(std::move(call));
  co_await sending;
  if (!alive) co_return;
  // Does nothing if the server's close signal came first. When the call raises, this is not
  // reached and the entries stay.
  _forget(serverId);
}

QCoro::Task<void> DBusNotificationFacility::_learnCapabilities() {
  const QPointer<DBusNotificationFacility> alive = this;
  QCoro::Task<QDBusMessage> sending = _send(_methodCall(QStringLiteral("GetCapabilities")));
  const QDBusMessage reply = co_await sending;
  if (!alive) co_return;
  if (reply.signature() != QStringLiteral("as")) {
    throw NotificationFacilityError(QStringLiteral("resposta inesperada do serviço de notificações"));
  }
  _bodyMarkup = reply.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
}

// Turns any answer but a normal reply, a timeout included, into an exception. It touches no member
// after the wait, so it needs no check that the object is alive.
QCoro::Task<QDBusMessage> DBusNotificationFacility::_send(QDBusMessage call) {
  const QString method = call.member();
  QDBusPendingCall pending = _connection.asyncCall(call, kCallTimeoutMs);
  QDBusMessage reply = co_await pending;
  if (reply.type() != QDBusMessage::ReplyMessage) {
    throw NotificationFacilityError(QStringLiteral("o serviço de notificações falhou em ") + method +
                                    QStringLiteral(" (") + reply.errorName() + QStringLiteral(": ") +
                                    reply.errorMessage() + QStringLiteral(")"));
  }
  co_return reply;
}

QDBusMessage DBusNotificationFacility::_methodCall(const QString& method) const {
  return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

void DBusNotificationFacility::_onActionInvoked(uint serverId, const QString& actionKey) {
  if (actionKey != kDefaultAction) return;
  const auto it = _shown.constFind(serverId);
  if (it == _shown.cend() || !_onTap) return;
  // Copied because the handler may change _shown while it runs. The entry stays until the
  // notification is closed or replaced.
  const QString payload = it->payload;
  _onTap(payload);
}

void DBusNotificationFacility::_onNotificationClosed(uint serverId, uint /*reason*/) { _forget(serverId); }

// Also runs when the service merely leaves the bus. Clearing _bodyMarkup makes the next _show ask
// the new server.
void DBusNotificationFacility::_onServerOwnerChanged() {
  // A new server knows none of the old ids; replacing one of them could hit another program's
  // notification.
  _serverIds.clear();
  _shown.clear();
  _bodyMarkup.reset();
}

// Ids not in _shown are ignored, as the server also announces the closing of other programs'
// notifications. The caller's id is dropped only while it still points to this server id, and is
// read before the _shown entry that holds it is erased.
void DBusNotificationFacility::_forget(uint serverId) {
  const auto it = _shown.constFind(serverId);
  if (it == _shown.cend()) return;
  const auto ours = _serverIds.constFind(it->id);
  if (ours != _serverIds.cend() && *ours == serverId) _serverIds.erase(ours);
  _shown.erase(it);
}

}  // namespace brindamel
