#include "services/key_vault/platform_protected_store.h"

#include <stdexcept>

namespace brindamel {

PlatformProtectedStore::PlatformProtectedStore(std::function<ProtectedStorage*()> slot) : _slot(std::move(slot)) {
  if (!_slot) _slot = [] { return PlatformPlugins::current().protectedStorage; };
}

ProtectedStorage& PlatformProtectedStore::_store() const {
  ProtectedStorage* store = _slot();
  if (!store) throw std::runtime_error("o sistema não oferece armazenamento protegido");
  return *store;
}

QCoro::Task<std::optional<QString>> PlatformProtectedStore::read(QString key) {
  co_return co_await _store().read(std::move(key));
}

QCoro::Task<void> PlatformProtectedStore::write(QString key, QString value) {
  co_await _store().write(std::move(key), std::move(value));
}

QCoro::Task<void> PlatformProtectedStore::remove(QString key) { co_await _store().remove(std::move(key)); }

}  // namespace brindamel
