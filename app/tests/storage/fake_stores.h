// A key-value store in memory whose contents outlive the vault that uses it (a restart keeps
// them), and which can be made to fail like a locked keychain.
#pragma once

#include "services/key_vault/key_value_store.h"

#include <QMap>

#include <memory>
#include <stdexcept>

namespace brindamel::testing {

struct MemoryStoreState {
  QMap<QString, QString> values;
  bool failing = false;
  int writes = 0;
};

class MemoryStore final : public KeyValueStore {
 public:
  explicit MemoryStore(std::shared_ptr<MemoryStoreState> state) : _state(std::move(state)) {}
  QCoro::Task<std::optional<QString>> read(QString key) override {
    _check();
    if (!_state->values.contains(key)) co_return std::nullopt;
    co_return _state->values.value(key);
  }
  QCoro::Task<void> write(QString key, QString value) override {
    _check();
    ++_state->writes;
    _state->values.insert(key, value);
    co_return;
  }
  QCoro::Task<void> remove(QString key) override {
    _check();
    _state->values.remove(key);
    co_return;
  }

 private:
  void _check() const {
    if (_state->failing) throw std::runtime_error("erro 7 do chaveiro: bloqueado");
  }
  std::shared_ptr<MemoryStoreState> _state;
};

}  // namespace brindamel::testing
