// A JSON object of text values in one file of the storage directory, replaced whole through a
// ".tmp" sibling, so a reader sees the old or the new object, never half of one.
#pragma once

#include "services/key_vault/key_value_store.h"
#include "utils/serial_chain.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <type_traits>

namespace brindamel {

enum class FileAccess { standard, ownerOnly };

class LocalFileStore final : public KeyValueStore {
 public:
  LocalFileStore(QString fileName, FileAccess access = FileAccess::standard);

  // Each call reads or changes the file on a worker thread, never on the caller's: the write
  // and the wait for the disk (fsync) can take a good part of a second on a loaded disk. Calls
  // are served in the order they were made, each seeing what the earlier ones did.
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

  const QString& fileName() const { return _fileName; }
  QString filePath() const;

 private:
  using Map = nlohmann::ordered_json;
  // What the workers share, touched by one call at a time (the calls take turns).
  struct State {
    QString fileName;
    FileAccess access;
    // The whole file as an object of texts (read once, then from here).
    std::optional<Map> cache;
    // Throws on a file that is not such an object; the cache then stays empty so the next call
    // reads again.
    Map readAll(const QString& path);
    // Replaces the file through its ".tmp" sibling; the cache follows only a write that landed.
    void writeAll(const QString& path, const Map& map);
  };
  // Runs `change` on a worker once every earlier call is over; its result or error comes back.
  template <typename F>
  auto _inTurn(F change) -> QCoro::Task<std::invoke_result_t<F&, State&, const QString&>>;

  QString _fileName;
  std::shared_ptr<State> _state;
  SerialChain _turns;
};

// The key file "brindamel_keystore.json": the data key's home when the protected store is not
// used, so only the owner may read it.
std::unique_ptr<LocalFileStore> createLocalFileStore();
// The registry file "brindamel_contas.json".
std::unique_ptr<LocalFileStore> createAppRegistryStore();

}  // namespace brindamel
