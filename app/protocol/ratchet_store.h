// RatchetStore: the key-value persistence that the session manager (and the relay outbox) keep
// their state through. The database layer implements it over its encrypted vault table; this
// layer only declares it.
//
// Contract for implementations:
//  - Keys and values are texts; values are JSON texts the caller wrote and are returned exactly.
//  - Every operation completes later, on the caller's event loop thread, and may raise: a failed
//    write or remove raises an exception (derived from std::exception) so the caller can react.
//  - read() gives nullopt for a key that was never written or was removed; a stored value that
//    can no longer be read back (it does not decrypt, say) raises instead.
//  - readAllWithPrefix() gives every key that begins with `prefix` with its value; values that
//    cannot be read back are left out rather than raising.
//  - No ordering guarantee is needed between concurrent calls: callers that need one (the
//    session manager does) serialise their own writes.
#pragma once

#include <QMap>
#include <QString>
#include <QCoro/QCoroTask>

#include <optional>

namespace brindamel {

class RatchetStore {
public:
  virtual ~RatchetStore() = default;

  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  // Stores `value` under `key`, replacing any earlier value.
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Removes `key`; removing a missing key is not an error.
  virtual QCoro::Task<void> remove(QString key) = 0;
  virtual QCoro::Task<QMap<QString, QString>> readAllWithPrefix(QString prefix) = 0;
};

// A store held in memory, for tests and for runs without a database.
class InMemoryRatchetStore : public RatchetStore {
public:
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;
  QCoro::Task<QMap<QString, QString>> readAllWithPrefix(QString prefix) override;

  // The stored values, for inspection.
  const QMap<QString, QString>& values() const { return _values; }

private:
  QMap<QString, QString> _values;
};

}  // namespace brindamel
