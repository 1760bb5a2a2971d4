// The vault table of whichever profile's database is current at the moment of each call.
// Values go in and out unchanged (no "enc1:" layer).
#pragma once

#include "services/key_vault/key_value_store.h"

namespace brindamel {

class DriftVaultStore final : public KeyValueStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;
};

}  // namespace brindamel
