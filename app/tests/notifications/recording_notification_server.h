// RecordingNotificationServer: a freedesktop notification server that records every call made
// to it, for tests of the desktop facility. It answers like a real server: Notify gives a new id
// unless it replaces one that it shows, CloseNotification closes with reason 3, and a test can
// tap (ActionInvoked) or dismiss (NotificationClosed, reason 2) a shown notification.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace brindamel::testing {

class RecordingNotificationServer final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  struct Notify {
    QString appName;
    uint replacesId = 0;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expireTimeout = 0;
    uint id = 0;  // what the server answered
  };

  RecordingNotificationServer(QDBusConnection connection, QStringList capabilities);
  ~RecordingNotificationServer() override;

  // Takes the well-known name; false when the bus refused it.
  bool start();
  // Gives the name up, as a server that quits.
  void stop();

  // The user taps, or dismisses, the notification the server shows under `id`.
  void tap(uint id, const QString& actionKey = QStringLiteral("default"));
  void dismiss(uint id);

  QList<Notify> notifies;
  QList<uint> closes;  // ids asked to close
  QMap<uint, Notify> open;
  std::optional<QString> notifyError;  // a D-Bus error name to answer Notify with

 public Q_SLOTS:
  QStringList GetCapabilities();
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout);
  void CloseNotification(uint id);
  QString GetServerInformation(QString& vendor, QString& version, QString& protocol_version);

 Q_SIGNALS:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& action_key);

 private:
  QDBusConnection _connection;
  QStringList _capabilities;
  uint _lastId = 0;
  bool _registered = false;
};

}  // namespace brindamel::testing
