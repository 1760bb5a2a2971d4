// Text values by text key, in one of the vault's three kinds of places: the protected store,
// a small JSON file of the storage directory, or the current profile's vault table. None of
// them adds encryption; failures reach the caller as the lower layer raised them.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace brindamel {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  // Replaces any earlier value.
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Deleting an absent key is no error.
  virtual QCoro::Task<void> remove(QString key) = 0;
};

}  // namespace brindamel
