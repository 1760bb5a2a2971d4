#include "screens/Settings/notification_settings_view_model.h"

#include "services/app_preferences.h"
#include "services/brindamel_service/brindamel_service_notifications.h"
#include "services/notification_service.h"

namespace brindamel {

NotificationSettingsViewModel::NotificationSettingsViewModel(QObject* parent) : QObject(parent) {
  connect(&_manager(), &AccountManager::changed, this, &NotificationSettingsViewModel::_follow);
  connect(&AppPreferences::instance(), &AppPreferences::changed, this, &NotificationSettingsViewModel::changed);
  _follow();
}

void NotificationSettingsViewModel::setAccountManagerForTesting(AccountManager* manager) {
  disconnect(&_manager(), &AccountManager::changed, this, &NotificationSettingsViewModel::_follow);
  _managerOverride = manager;
  connect(&_manager(), &AccountManager::changed, this, &NotificationSettingsViewModel::_follow);
  _follow();
}

AccountManager& NotificationSettingsViewModel::_manager() const {
  return _managerOverride ? *_managerOverride : AccountManager::instance();
}

void NotificationSettingsViewModel::_follow() {
  BrindamelService* running = _manager().running();
  if (running != _followed) {
    disconnect(_serviceConnection);
    _followed = running;
    if (running) {
      _serviceConnection = connect(running, &BrindamelService::changed, this, &NotificationSettingsViewModel::changed);
    }
  }
  emit changed();
}

bool NotificationSettingsViewModel::enabled() const { return !_service() || _service()->notificationsEnabled; }
bool NotificationSettingsViewModel::contacts() const { return !_service() || _service()->notifyContacts; }
bool NotificationSettingsViewModel::groups() const { return !_service() || _service()->notifyGroups; }
bool NotificationSettingsViewModel::calls() const { return !_service() || _service()->notifyCalls; }

int NotificationSettingsViewModel::preview() const {
  return static_cast<int>(_service() ? _service()->notificationPreview : NotificationPreview::senderOnly);
}

bool NotificationSettingsViewModel::notifyUpdates() const { return AppPreferences::instance().notifyUpdates(); }

QString NotificationSettingsViewModel::labelOf(int mode) {
  switch (static_cast<NotificationPreview>(mode)) {
    case NotificationPreview::full: return QStringLiteral("Nome e mensagem");
    case NotificationPreview::senderOnly: return QStringLiteral("Só o nome");
    case NotificationPreview::hidden: return QStringLiteral("Nada (só \"Nova mensagem\")");
  }
  return {};
}

void NotificationSettingsViewModel::setEnabled(bool value) { QCoro::connect(_setEnabled(value), this, [] {}); }

QCoro::Task<void> NotificationSettingsViewModel::_setEnabled(bool value) {
  QPointer<BrindamelService> service = _service();
  if (!service) co_return;
  co_await service->notifications().setNotificationsEnabled(value);
  // Its answer is not shown: the desktop has no separate permission prompt.
  if (value) co_await NotificationService::instance().requestPermission();
}

void NotificationSettingsViewModel::setContacts(bool value) {
  if (_service() && enabled()) {
    QCoro::connect(_service()->notifications().setNotifyTypes(value, std::nullopt, std::nullopt), this, [] {});
  }
}

void NotificationSettingsViewModel::setGroups(bool value) {
  if (_service() && enabled()) {
    QCoro::connect(_service()->notifications().setNotifyTypes(std::nullopt, value, std::nullopt), this, [] {});
  }
}

void NotificationSettingsViewModel::setCalls(bool value) {
  if (_service() && enabled()) {
    QCoro::connect(_service()->notifications().setNotifyTypes(std::nullopt, std::nullopt, value), this, [] {});
  }
}

void NotificationSettingsViewModel::setPreview(int mode) {
  if (!_service() || !enabled() || mode < 0 || mode > static_cast<int>(NotificationPreview::hidden)) return;
  QCoro::connect(_service()->notifications().setNotificationPreview(static_cast<NotificationPreview>(mode)), this, [] {});
}

void NotificationSettingsViewModel::setNotifyUpdates(bool value) { AppPreferences::instance().setNotifyUpdates(value); }

}  // namespace brindamel
