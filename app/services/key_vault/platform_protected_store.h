// The vault's protected store as the host offers it: the protected-storage slot of the platform
// plug-ins (the system's keychain). A desktop that offers none leaves the slot empty; then every
// call fails, so the vault's probe chooses its owner-only local file, and a data key already kept
// in the protected store stops start-up with its explanation instead of being replaced.
#pragma once

#include "platform/platform_plugins.h"
#include "services/key_vault/key_value_store.h"

#include <functional>

namespace brindamel {

class PlatformProtectedStore final : public KeyValueStore {
 public:
  // `slot` gives the store to use at the time of each call; by default the slot the host filled.
  explicit PlatformProtectedStore(std::function<ProtectedStorage*()> slot = {});

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  ProtectedStorage& _store() const;

  std::function<ProtectedStorage*()> _slot;
};

}  // namespace brindamel
