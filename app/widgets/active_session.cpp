#include "widgets/active_session.h"

#include "services/accounts/account_manager.h"

#include <QJSEngine>

#include <utility>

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
  const bool generationChanges = std::exchange(_generation, generation) != generation;
  const bool needsSetupChanges = std::exchange(_needsSetup, needsSetup) != needsSetup;
  const bool vaultLockedChanges = std::exchange(_vaultLocked, vaultLocked) != vaultLocked;
  const bool isReadyChanges = std::exchange(_isReady, isReady) != isReady;
  // Every flag holds the new account's value before anything is announced, so the views that a
  // new generation rebuilds read the new account's flags, never the previous account's (a set-up
  // gate built with the old flag would show the welcome steps, or the home screen, of the wrong
  // account until it faded out). The generation goes first: the previous account's views are
  // gone before the flags change under them.
  if (generationChanges) emit generationChanged();
  if (needsSetupChanges) emit needsSetupChanged();
  if (vaultLockedChanges) emit vaultLockedChanged();
  if (isReadyChanges) emit isReadyChanged();
}

}  // namespace brindamel
