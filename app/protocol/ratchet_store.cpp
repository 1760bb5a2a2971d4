/*
 * Serves the store contract from a single QMap member with no I/O behind it, so none of these
 * coroutines awaits other work before it returns.
 */
#include "protocol/ratchet_store.h"

namespace brindamel {

QCoro::Task<std::optional<QString>> InMemoryRatchetStore::read(QString key) {
  const auto it = _values.constFind(key);
  if (it == _values.cend()) co_return std::nullopt;
  co_return *it;
}

QCoro::Task<void> InMemoryRatchetStore::write(QString key, QString value) {
  _values.insert(key, value);
  co_return;
}

QCoro::Task<void> InMemoryRatchetStore::remove(QString key) {
  _values.remove(key);
  co_return;
}

QCoro::Task<QMap<QString, QString>> InMemoryRatchetStore::readAllWithPrefix(QString prefix) {
  QMap<QString, QString> found;
  // The walk tests every key, so an empty prefix returns the whole map.
  for (auto it = _values.cbegin(); it != _values.cend(); ++it) {
    if (it.key().startsWith(prefix)) found.insert(it.key(), it.value());
  }
  co_return found;
}

}  // namespace brindamel
