// DBusNotificationFacility: desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on a D-Bus connection, normally the session bus.
#pragma once

#include "platform/notification_facility.h"
#include "utils/serial_chain.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>

class QDBusServiceWatcher;

namespace brindamel {

class DBusNotificationFacility final : public QObject, public NotificationFacility {
  Q_OBJECT

 public:
  explicit DBusNotificationFacility(QDBusConnection connection, QObject* parent = nullptr);
  ~DBusNotificationFacility() override;

  // Asks the server for its capabilities and starts listening for taps and closes. Throws when
  // the bus or the server cannot be reached.
  QCoro::Task<bool> initialize(NotificationFacilitySettings settings, TapHandler onTap) override;
  QCoro::Task<void> show(DesktopNotification notification) override;
  QCoro::Task<void> cancel(std::uint32_t id) override;

  // The server's id of the notification shown under `id`, while the server shows it.
  std::optional<uint> serverIdForTesting(std::uint32_t id) const;

  // Bodies sent to a server that reads markup: "&", "<" and ">" as entities.
  static QString escapeBodyMarkup(const QString& text);

 private Q_SLOTS:
  void _onActionInvoked(uint serverId, const QString& actionKey);
  void _onNotificationClosed(uint serverId, uint reason);

 private:
  struct Shown {
    std::uint32_t id;
    QString payload;
  };

  void _onServerOwnerChanged();
  void _forget(uint serverId);
  QDBusMessage _methodCall(const QString& method) const;
  // Sends the call and gives its reply; throws NotificationFacilityError for an error reply.
  QCoro::Task<QDBusMessage> _send(QDBusMessage call);
  QCoro::Task<void> _learnCapabilities();
  QCoro::Task<void> _show(DesktopNotification notification);
  QCoro::Task<void> _cancel(std::uint32_t id);

  QDBusConnection _connection;
  QString _applicationName;
  QString _iconPath;
  TapHandler _onTap;
  bool _listening = false;
  QDBusServiceWatcher* _watcher = nullptr;
  // Whether the server reads markup in bodies; none until asked since it (re)appeared.
  std::optional<bool> _bodyMarkup;
  QHash<std::uint32_t, uint> _serverIds;  // our id -> the server's
  QHash<uint, Shown> _shown;  // the server's id -> ours and the payload
  // Shows and cancels go one at a time: a replace must know the server id that the show before
  // it was given, or two notifications would stand for one id.
  SerialChain _calls;
};

}  // namespace brindamel
