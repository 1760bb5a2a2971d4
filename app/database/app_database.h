// The current profile's database: at most one is open in the process.
#pragma once

#include "database/database_queries.h"
#include "database/database_worker.h"

#include <QCoro/QCoroTask>

#include <memory>

namespace brindamel {

class AppDatabase final {
 public:
  static constexpr int schemaVersion = 7;

  // The open database of the current profile, opened on first use. While another profile's
  // database is still open: wrong-state error "Banco do perfil <id> ainda aberto: ...".
  static std::shared_ptr<AppDatabase> instance();
  // Empties the slot, then closes the database that was in it (if any).
  static QCoro::Task<void> closeCurrent();

  AppDatabase(QString profileId, std::unique_ptr<DatabaseWorker> worker);
  const QString& profileId() const { return _profileId; }

  // Runs fn(DatabaseQueries&) on the database thread.
  template <typename F>
  auto run(F fn) -> QCoro::Task<std::invoke_result_t<F&, DatabaseQueries&>> {
    return _worker->run([fn = std::move(fn)](SqlConnection& connection) mutable {
      DatabaseQueries queries(connection);
      return fn(queries);
    });
  }

  // The same as a future that any thread may wait on.
  template <typename F>
  auto submit(F fn) -> QFuture<std::invoke_result_t<F&, DatabaseQueries&>> {
    return _worker->submit([fn = std::move(fn)](SqlConnection& connection) mutable {
      DatabaseQueries queries(connection);
      return fn(queries);
    });
  }

  // Runs fn as one transaction on the database thread: no statement of another caller can
  // fall inside it. A throw rolls back and reaches the caller.
  template <typename F>
  auto transaction(F fn) -> QCoro::Task<std::invoke_result_t<F&, DatabaseQueries&>> {
    return run([fn = std::move(fn)](DatabaseQueries& queries) mutable {
      queries.begin();
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, DatabaseQueries&>>) {
          fn(queries);
          queries.commit();
        } else {
          auto result = fn(queries);
          queries.commit();
          return result;
        }
      } catch (...) {
        try {
          queries.rollback();
        } catch (const SqlError&) {
          // SQLite may already have ended the transaction; the first error is the one to report.
        }
        throw;
      }
    });
  }

  QCoro::Task<void> upsertMessage(MessageRecord record);
  QCoro::Task<std::vector<MessageRecord>> getPaginatedMessages(QString conversationId);
  QCoro::Task<void> deleteMessagesByIds(QStringList ids);
  QCoro::Task<void> upsertMedia(QString rowId, QString data);
  QCoro::Task<std::optional<QString>> getMedia(QString rowId);
  QCoro::Task<void> deleteMedia(QString rowId);
  QCoro::Task<std::vector<ContactRecord>> getAllContacts();
  QCoro::Task<void> upsertContact(ContactRecord record);
  QCoro::Task<void> deleteContact(QString key);
  QCoro::Task<std::vector<GroupRecord>> getAllGroups();
  QCoro::Task<void> upsertGroup(GroupRecord record);
  QCoro::Task<void> deleteGroup(QString id);
  QCoro::Task<void> setVaultValue(QString key, QString value);
  QCoro::Task<std::optional<QString>> getVaultValue(QString key);
  QCoro::Task<void> deleteVaultKey(QString key);
  QCoro::Task<QMap<QString, QString>> getVaultValuesWithPrefix(QString prefix);
  QCoro::Task<void> deleteVaultKeysWithPrefix(QString prefix);
  QCoro::Task<void> insertSeenNonce(QString nonce, std::int64_t expiresAtMs);
  QCoro::Task<QMap<QString, std::int64_t>> getSeenNonces(std::int64_t nowMs);
  QCoro::Task<void> pruneSeenNonces(std::int64_t nowMs);
  QCoro::Task<void> clearAllData();
  QCoro::Task<void> clearUserData(QStringList extraVaultKeys = {});

  QCoro::Task<void> close();

 private:
  QString _profileId;
  std::unique_ptr<DatabaseWorker> _worker;
};

}  // namespace brindamel
