// A JSON object of text values in one file of the storage directory, replaced whole through a
// ".tmp" sibling, so a reader sees the old or the new object, never half of one.
#pragma once

#include "services/key_vault/key_value_store.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace brindamel {

enum class FileAccess { standard, ownerOnly };

class LocalFileStore final : public KeyValueStore {
 public:
  LocalFileStore(QString fileName, FileAccess access = FileAccess::standard);

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

  const QString& fileName() const { return _fileName; }
  QString filePath() const;

 private:
  using Map = nlohmann::ordered_json;
  // The whole file as an object of texts (read once, then from the cache). Throws on a file
  // that is not such an object; the cache then stays empty so the next call reads again.
  Map _readAll();
  // Each change runs from the cache to the rename without suspending, so two overlapping
  // writes on the event loop are applied one after the other and neither is lost.
  void _writeAll(const Map& map);

  QString _fileName;
  FileAccess _access;
  std::optional<Map> _cache;
};

// The key file "brindamel_keystore.json": the data key's home when the protected store is not
// used, so only the owner may read it.
std::unique_ptr<LocalFileStore> createLocalFileStore();
// The registry file "brindamel_contas.json".
std::unique_ptr<LocalFileStore> createAppRegistryStore();

}  // namespace brindamel
