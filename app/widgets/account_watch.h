// AccountWatch: one signal for "the account manager or its running service changed", which is
// what the account views rebuild on.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include "services/brindamel_service.h"

namespace brindamel {

class AccountManager;

class AccountWatch final : public QObject {
  Q_OBJECT

 public:
  explicit AccountWatch(AccountManager& manager, QObject* parent = nullptr);

  AccountManager& manager() const { return _manager; }
  // The running service, or null between accounts.
  BrindamelService* service() const { return _service; }

 signals:
  void changed();

 private:
  void _follow();

  AccountManager& _manager;
  QPointer<BrindamelService> _service;
  QMetaObject::Connection _serviceConnection;
};

}  // namespace brindamel
