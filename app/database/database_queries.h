// The statements of the profile database, run synchronously on the database thread. Values
// are stored unchanged: encryption at rest belongs to the repository.
#pragma once

#include "database/records.h"
#include "database/sql_connection.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace brindamel {

// A message row with a positive timer.
struct ExpiringRow {
  QString rowId;
  QString conversationId;
  std::int64_t seconds = 0;   // its timestamp
  std::int64_t lifetime = 0;  // expires_in_seconds
};

class DatabaseQueries final {
 public:
  static constexpr int kPageSize = 200;
  static constexpr int kDeleteChunk = 500;

  explicit DatabaseQueries(SqlConnection& connection) : _db(connection) {}

  SqlConnection& connection() { return _db; }

  void upsertMessage(const MessageRecord& record);
  // Upserts that also clear every optional column the record leaves absent, for callers that
  // hand over a whole row (a cleared avatar must not come back from the old row).
  void replaceMessage(const MessageRecord& record);
  void replaceContact(const ContactRecord& record);
  void replaceGroup(const GroupRecord& record);
  // The newest 200 rows of the conversation, oldest first.
  std::vector<MessageRecord> getPaginatedMessages(const QString& conversationId);
  // Deletes the messages and their media rows, 500 ids per statement.
  void deleteMessagesByIds(const QStringList& ids);
  void upsertMedia(const QString& rowId, const QString& data);
  std::optional<QString> getMedia(const QString& rowId);
  void deleteMedia(const QString& rowId);
  // The same two over the value's UTF-8 bytes, for attachments of tens of megabytes.
  void upsertMediaUtf8(const QString& rowId, const QByteArray& data);
  std::optional<QByteArray> getMediaUtf8(const QString& rowId);
  std::vector<ContactRecord> getAllContacts();
  void upsertContact(const ContactRecord& record);
  void deleteContact(const QString& key);
  std::vector<GroupRecord> getAllGroups();
  void upsertGroup(const GroupRecord& record);
  void deleteGroup(const QString& id);
  void setVaultValue(const QString& key, const QString& value);
  std::optional<QString> getVaultValue(const QString& key);
  void deleteVaultKey(const QString& key);
  // Keys that begin with the prefix exactly, letter case included.
  QMap<QString, QString> getVaultValuesWithPrefix(const QString& prefix);
  // LIKE is case-blind for ASCII letters, so this also deletes keys that differ from the prefix
  // only in case.
  void deleteVaultKeysWithPrefix(const QString& prefix);
  void insertSeenNonce(const QString& nonce, std::int64_t expiresAtMs);
  QMap<QString, std::int64_t> getSeenNonces(std::int64_t nowMs);
  void pruneSeenNonces(std::int64_t nowMs);
  void clearAllData();
  // Everything but the account's own keys, profile and settings. `extraVaultKeys` go too.
  void clearUserData(const QStringList& extraVaultKeys = {});

  // Rows of the conversation at or before the time, newest first, at most `limit`.
  std::vector<MessageRecord> messagesAtOrBefore(const QString& conversationId, std::int64_t seconds, int limit);
  // The newest `limit` rows before (seconds, rowId) in the order of time and then row id.
  std::vector<MessageRecord> messagesBefore(const QString& conversationId, std::int64_t seconds, const QString& rowId,
                                            int limit);
  std::vector<MessageRecord> allMessagesByTime();
  QStringList conversationIds();
  // The rows with a positive timer.
  std::vector<ExpiringRow> expiringMessages();
  QStringList messageIds(const QString& conversationId, std::optional<std::int64_t> atOrBeforeSeconds,
                         std::optional<QString> senderId);

  void begin();
  void commit();
  void rollback();

  static QString escapeLike(const QString& prefix);

 private:
  template <typename Record>
  void _upsert(const Record& record, bool clearAbsent = false);
  template <typename Record>
  std::vector<Record> _select(const std::string& sql, const std::vector<SqlValue>& params);

  SqlConnection& _db;
};

}  // namespace brindamel
