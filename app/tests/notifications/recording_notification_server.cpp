/*
 * Exports its slots and signals on a given bus connection and keeps what callers send in plain
 * lists for a test to read. Notify fills `open`, while CloseNotification and dismiss empty it and
 * signal the closing.
 */
#include "recording_notification_server.h"

namespace brindamel::testing {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

RecordingNotificationServer::RecordingNotificationServer(QDBusConnection connection, QStringList capabilities)
    : _connection(std::move(connection)), _capabilities(std::move(capabilities)) {}

RecordingNotificationServer::~RecordingNotificationServer() {
  stop();
  _connection.unregisterObject(kPath);
}

bool RecordingNotificationServer::start() {
  // stop() gives up only the name, so the object is still exported when start() is called again;
  // registering the path twice would fail.
  if (!_registered) {
    _registered = _connection.registerObject(
        kPath, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
  }
  return _registered && _connection.registerService(kService);
}

void RecordingNotificationServer::stop() { _connection.unregisterService(kService); }

void RecordingNotificationServer::tap(uint id, const QString& actionKey) { emit ActionInvoked(id, actionKey); }

void RecordingNotificationServer::dismiss(uint id) {
  open.remove(id);
  emit NotificationClosed(id, 2);
}

QStringList RecordingNotificationServer::GetCapabilities() { return _capabilities; }

uint RecordingNotificationServer::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                                         const QString& summary, const QString& body, const QStringList& actions,
                                         const QVariantMap& hints, int expire_timeout) {
  // The `struct` is needed because the method of the same name hides the type.
  struct Notify call{app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, 0};
  if (notifyError) {
    notifies.append(call);
    // The error is the reply; the 0 returned after it is not sent.
    sendErrorReply(*notifyError, QStringLiteral("recusado"));
    return 0;
  }
  // With nothing open, replaces_id 7 gets a new id, 1 on the first call, so 0 is never given.
  call.id = open.contains(replaces_id) ? replaces_id : ++_lastId;
  notifies.append(call);
  open.insert(call.id, call);
  return call.id;
}

void RecordingNotificationServer::CloseNotification(uint id) {
  closes.append(id);
  // An id that is not open is still recorded in `closes`, but no signal follows.
  if (open.remove(id) > 0) emit NotificationClosed(id, 3);
}

// QtDBus sends the return value first and then the reference parameters, which gives the four
// strings of the reply.
QString RecordingNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& protocol_version) {
  vendor = QStringLiteral("Brindamel tests");
  version = QStringLiteral("1");
  protocol_version = QStringLiteral("1.2");
  return QStringLiteral("recording");
}

}  // namespace brindamel::testing
