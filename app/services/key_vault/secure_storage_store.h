// The operating system's protected store (Secret Service on Linux, the credential store on
// Windows) through qtkeychain.
#pragma once

#include "services/key_vault/key_value_store.h"

namespace brindamel {

class SecureStorageStore final : public KeyValueStore {
 public:
  explicit SecureStorageStore(QString service = QStringLiteral("brindamel"));

  // A missing entry reads as absent; every other failure throws with qtkeychain's text. Note
  // that qtkeychain answers "other error" both when there is no keychain and when it is locked.
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  QString _service;
};

}  // namespace brindamel
