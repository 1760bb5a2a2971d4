#include "widgets/active_session.h"

#include "services/accounts/account_manager.h"

#include <QJSEngine>

namespace brindamel {

ActiveSession& ActiveSession::instance() {
  static auto* session = [] {
    auto* created = new ActiveSession(AccountManager::instance());
    QJSEngine::setObjectOwnership(created, QJSEngine::CppOwnership);
    return created;
  }();
  return *session;
}

ActiveSession::ActiveSession(AccountManager& manager, QObject* parent) : QObject(parent), _manager(manager) {
  connect(&_manager, &AccountManager::changed, this, &ActiveSession::_follow);
  _follow();
}

void ActiveSession::_follow() {
  BrindamelService* running = _manager.running();
  if (running != _service.data()) {
    disconnect(_serviceConnection);
    _service = running;
    if (running) _serviceConnection = connect(running, &BrindamelService::changed, this, &ActiveSession::_read);
  }
  _read();
}

void ActiveSession::_read() {
  const int generation = _manager.generation();
  const bool needsSetup = _service && _service->needsSetup;
  const bool vaultLocked = _service && _service->vaultLocked;
  const bool isReady = _service && _service->isReady;
  if (generation != _generation) {
    _generation = generation;
    emit generationChanged();
  }
  if (needsSetup != _needsSetup) {
    _needsSetup = needsSetup;
    emit needsSetupChanged();
  }
  if (vaultLocked != _vaultLocked) {
    _vaultLocked = vaultLocked;
    emit vaultLockedChanged();
  }
  if (isReady != _isReady) {
    _isReady = isReady;
    emit isReadyChanged();
  }
}

}  // namespace brindamel
