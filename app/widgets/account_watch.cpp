#include "widgets/account_watch.h"

#include "services/accounts/account_manager.h"

namespace brindamel {

AccountWatch::AccountWatch(AccountManager& manager, QObject* parent) : QObject(parent), _manager(manager) {
  connect(&_manager, &AccountManager::changed, this, &AccountWatch::_follow);
  _follow();
}

void AccountWatch::_follow() {
  BrindamelService* running = _manager.running();
  if (running != _service.data()) {
    disconnect(_serviceConnection);
    _service = running;
    if (running) _serviceConnection = connect(running, &BrindamelService::changed, this, &AccountWatch::changed);
  }
  emit changed();
}

}  // namespace brindamel
