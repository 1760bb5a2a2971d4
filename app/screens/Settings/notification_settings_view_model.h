// NotificationSettingsViewModel: the account's notification switches and preview mode, and the
// device's update reminder.
#pragma once

#include "services/accounts/account_manager.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace brindamel {

class NotificationSettingsViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(bool contacts READ contacts NOTIFY changed)
  Q_PROPERTY(bool groups READ groups NOTIFY changed)
  Q_PROPERTY(bool calls READ calls NOTIFY changed)
  Q_PROPERTY(int preview READ preview NOTIFY changed)
  Q_PROPERTY(QString previewLabel READ previewLabel NOTIFY changed)
  Q_PROPERTY(bool notifyUpdates READ notifyUpdates NOTIFY changed)

 public:
  explicit NotificationSettingsViewModel(QObject* parent = nullptr);

  bool enabled() const;
  bool contacts() const;
  bool groups() const;
  bool calls() const;
  int preview() const;
  QString previewLabel() const { return labelOf(preview()); }
  bool notifyUpdates() const;

  // The master switch; turning it on also waits for the notification set-up.
  Q_INVOKABLE void setEnabled(bool value);
  // The kinds and the preview follow only while the master switch is on.
  Q_INVOKABLE void setContacts(bool value);
  Q_INVOKABLE void setGroups(bool value);
  Q_INVOKABLE void setCalls(bool value);
  Q_INVOKABLE void setPreview(int mode);
  Q_INVOKABLE void setNotifyUpdates(bool value);
  Q_INVOKABLE static QString labelOf(int mode);

  void setAccountManagerForTesting(AccountManager* manager);

 signals:
  void changed();

 private:
  AccountManager& _manager() const;
  BrindamelService* _service() const { return _followed.data(); }
  void _follow();
  QCoro::Task<void> _setEnabled(bool value);

  QPointer<AccountManager> _managerOverride;
  QPointer<BrindamelService> _followed;
  QMetaObject::Connection _serviceConnection;
};

}  // namespace brindamel
