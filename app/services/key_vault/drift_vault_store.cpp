/*
 * Forwards each read, write and removal to the database instance, looked up anew on every call and
 * not kept, so a change of instance takes effect with the next call.
 */
#include "services/key_vault/drift_vault_store.h"

#include "database/app_database.h"

namespace brindamel {

QCoro::Task<std::optional<QString>> DriftVaultStore::read(QString key) {
  return AppDatabase::instance()->getVaultValue(std::move(key));
}

QCoro::Task<void> DriftVaultStore::write(QString key, QString value) {
  return AppDatabase::instance()->setVaultValue(std::move(key), std::move(value));
}

QCoro::Task<void> DriftVaultStore::remove(QString key) { return AppDatabase::instance()->deleteVaultKey(std::move(key)); }

}  // namespace brindamel
