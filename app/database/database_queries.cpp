/*
 * Turns records and plain keys into SQL on one database handle and turns the rows back into
 * records. Record writes go through _upsert, which builds its statement from the record's own
 * columns, while whole-record reads go through _select. Deletions and the smaller reads carry
 * their SQL themselves. None of the reading or writing methods opens a transaction, so a caller
 * that needs several calls, or one call with several statements, to hold together puts them
 * between begin and commit, with rollback on failure.
 */
#include "database/database_queries.h"

#include <algorithm>

namespace brindamel {
namespace {

// A count of 3 gives "?, ?, ?", and 0 gives an empty string.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace

// Inserts the record, or updates the row with the same primary key in place. Columns that
// toColumns leaves out keep their stored value on an update, unless clearAbsent is set. For
// columns a and b with key a, the statement ends in VALUES (?, ?) ON CONFLICT ("a") DO UPDATE SET
// "a" = excluded."a", "b" = excluded."b".
template <typename Record>
void DatabaseQueries::_upsert(const Record& record, bool clearAbsent) {
  const schema::TableDef& table = Record::table();
  ColumnValues columns = record.toColumns();
  // The check sees only the columns the record supplied; once the list is padded below, an absent
  // column could no longer be told from a given one.
  records::validateIntegrity(table, columns, /*inserting=*/true);
  if (clearAbsent) {
    ColumnValues all;
    // Walks the table's definition rather than the record, so each defined column gets a value and
    // the update overwrites whatever the row held before.
    for (const schema::ColumnDef& column : table.columns) {
      const auto given = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.first == column.name; });
      all.emplace_back(column.name, given != columns.end() ? given->second : SqlValue{});
    }
    columns = std::move(all);
  }
  std::string names;
  std::string updates;
  std::vector<SqlValue> values;
  // Names, updates and values grow in the same pass, which keeps the nth placeholder matched to
  // the nth column.
  for (const auto& [name, value] : columns) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    quoted += name;
    quoted += '"';
    if (!names.empty()) names += ", ";
    names += quoted;
    if (!updates.empty()) updates += ", ";
    updates += quoted;
    // "excluded" is SQLite's name for the row the insert tried to write, so each value is bound
    // only once.
    updates += " = excluded.";
    updates += quoted;
    values.push_back(value);
  }
  const std::string sql = "INSERT INTO \"" + std::string(table.name) + "\" (" + names + ") VALUES (" +
                          placeholders(values.size()) + ") ON CONFLICT (\"" + std::string(table.primaryKey) +
                          "\") DO UPDATE SET " + updates;
  _db.execute(sql, values);
}

// Parameters fill the placeholders in list order, and the records keep the order of the query. No
// matching row gives an empty vector.
template <typename Record>
std::vector<Record> DatabaseQueries::_select(const std::string& sql, const std::vector<SqlValue>& params) {
  SqlStatement statement(_db.handle(), sql);
  statement.bindAll(params);
  std::vector<Record> out;
  while (statement.step()) out.push_back(Record::read(statement));
  return out;
}

void DatabaseQueries::upsertMessage(const MessageRecord& record) { _upsert(record); }
void DatabaseQueries::replaceMessage(const MessageRecord& record) { _upsert(record, /*clearAbsent=*/true); }
void DatabaseQueries::replaceContact(const ContactRecord& record) { _upsert(record, /*clearAbsent=*/true); }
void DatabaseQueries::replaceGroup(const GroupRecord& record) { _upsert(record, /*clearAbsent=*/true); }

// Returns the newest page, oldest message first. With rows at seconds 1 to 5 and a page of 3, the
// query yields 5, 4, 3 and the reversal returns 3, 4, 5. Sorting ascending in SQL would make the
// limit pick the oldest rows instead. The id settles the order within one second.
std::vector<MessageRecord> DatabaseQueries::getPaginatedMessages(const QString& conversationId) {
  auto rows = _select<MessageRecord>(
      "SELECT * FROM messages_table WHERE conversation_id = ? ORDER BY timestamp DESC, id DESC LIMIT ? OFFSET 0",
      {conversationId, std::int64_t{kPageSize}});
  std::reverse(rows.begin(), rows.end());
  return rows;
}

void DatabaseQueries::deleteMessagesByIds(const QStringList& ids) {
  // Chunks keep the number of bound parameters under SQLite's limit for one statement. With a
  // chunk of 2, five ids go as 2, 2 and 1; an empty list runs no statement at all.
  for (qsizetype start = 0; start < ids.size(); start += kDeleteChunk) {
    const QStringList chunk = ids.mid(start, kDeleteChunk);
    std::vector<SqlValue> params(chunk.begin(), chunk.end());
    std::string in = "(";
    in += placeholders(params.size());
    in += ')';
    _db.execute("DELETE FROM messages_table WHERE id IN " + in, params);
    // Media rows are keyed by the message's row id, so the same list and parameters remove the
    // attachments as well.
    _db.execute("DELETE FROM message_media_table WHERE row_id IN " + in, params);
  }
}

void DatabaseQueries::upsertMedia(const QString& rowId, const QString& data) {
  MessageMediaRecord record;
  record.rowId = rowId;
  record.data = data;
  _upsert(record);
}

std::optional<QString> DatabaseQueries::getMedia(const QString& rowId) {
  SqlStatement statement(_db.handle(), "SELECT data FROM message_media_table WHERE row_id = ?");
  // Parameters are numbered from 1, while result columns are read from 0.
  statement.bind(1, rowId);
  // A missing row gives nullopt, which stays distinct from a row that holds empty text.
  if (!statement.step()) return std::nullopt;
  return statement.text(0);
}

// Writes the same column as upsertMedia, but from bytes, so a large attachment needs no QString
// built for it.
void DatabaseQueries::upsertMediaUtf8(const QString& rowId, const QByteArray& data) {
  SqlStatement statement(_db.handle(),
                         "INSERT INTO message_media_table (row_id, data) VALUES (?, ?) "
                         "ON CONFLICT(row_id) DO UPDATE SET data = excluded.data");
  statement.bind(1, rowId);
  statement.bindUtf8(2, data);
  statement.run();
}

std::optional<QByteArray> DatabaseQueries::getMediaUtf8(const QString& rowId) {
  SqlStatement statement(_db.handle(), "SELECT data FROM message_media_table WHERE row_id = ?");
  statement.bind(1, rowId);
  if (!statement.step()) return std::nullopt;
  return statement.utf8(0);
}

void DatabaseQueries::deleteMedia(const QString& rowId) {
  _db.execute("DELETE FROM message_media_table WHERE row_id = ?", {rowId});
}

std::vector<ContactRecord> DatabaseQueries::getAllContacts() {
  return _select<ContactRecord>("SELECT * FROM contacts_table", {});
}

void DatabaseQueries::upsertContact(const ContactRecord& record) { _upsert(record); }

void DatabaseQueries::deleteContact(const QString& key) {
  _db.execute("DELETE FROM contacts_table WHERE x25519_pubkey_hex = ?", {key});
}

std::vector<GroupRecord> DatabaseQueries::getAllGroups() { return _select<GroupRecord>("SELECT * FROM groups_table", {}); }

void DatabaseQueries::upsertGroup(const GroupRecord& record) { _upsert(record); }

void DatabaseQueries::deleteGroup(const QString& id) { _db.execute("DELETE FROM groups_table WHERE id = ?", {id}); }

void DatabaseQueries::setVaultValue(const QString& key, const QString& value) {
  VaultEntry entry;
  entry.key = key;
  entry.value = value;
  _upsert(entry);
}

std::optional<QString> DatabaseQueries::getVaultValue(const QString& key) {
  SqlStatement statement(_db.handle(), "SELECT value FROM vault_key_value_table WHERE key = ?");
  statement.bind(1, key);
  if (!statement.step()) return std::nullopt;
  return statement.text(0);
}

void DatabaseQueries::deleteVaultKey(const QString& key) {
  _db.execute("DELETE FROM vault_key_value_table WHERE key = ?", {key});
}

// Makes a prefix match literally in a LIKE pattern that declares backslash as its escape. "ptt_"
// becomes "ptt\_"; unescaped, the underscore would match any single character.
QString DatabaseQueries::escapeLike(const QString& prefix) {
  QString out = prefix;
  // Backslashes must be doubled first, or the ones added for % and _ would be doubled too and stop
  // escaping.
  out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  out.replace(QLatin1Char('%'), QStringLiteral("\\%"));
  out.replace(QLatin1Char('_'), QStringLiteral("\\_"));
  return out;
}

QMap<QString, QString> DatabaseQueries::getVaultValuesWithPrefix(const QString& prefix) {
  SqlStatement statement(_db.handle(), "SELECT key, value FROM vault_key_value_table WHERE key LIKE ? ESCAPE '\\'");
  statement.bind(1, escapeLike(prefix) + QLatin1Char('%'));
  QMap<QString, QString> out;
  while (statement.step()) {
    const QString key = statement.text(0);
    // LIKE ignores the case of ASCII letters by default, so keys that differ from the prefix in
    // case are dropped here.
    if (key.startsWith(prefix)) out.insert(key, statement.text(1));
  }
  return out;
}

// An empty prefix becomes the pattern "%", which deletes every entry of the table.
void DatabaseQueries::deleteVaultKeysWithPrefix(const QString& prefix) {
  _db.execute("DELETE FROM vault_key_value_table WHERE key LIKE ? ESCAPE '\\'", {escapeLike(prefix) + QLatin1Char('%')});
}

void DatabaseQueries::insertSeenNonce(const QString& nonce, std::int64_t expiresAtMs) {
  // OR IGNORE skips a row that clashes with a stored one, so the expiry recorded first stays.
  _db.execute("INSERT OR IGNORE INTO seen_nonces_table (nonce, expires_at_ms) VALUES (?, ?)", {nonce, expiresAtMs});
}

// Complements pruneSeenNonces at the same instant: with nowMs at 1000, an expiry of 1001 is
// returned, while one of exactly 1000 counts as expired and is pruned.
QMap<QString, std::int64_t> DatabaseQueries::getSeenNonces(std::int64_t nowMs) {
  SqlStatement statement(_db.handle(), "SELECT nonce, expires_at_ms FROM seen_nonces_table WHERE expires_at_ms > ?");
  statement.bind(1, nowMs);
  QMap<QString, std::int64_t> out;
  while (statement.step()) out.insert(statement.text(0), statement.integer(1));
  return out;
}

void DatabaseQueries::pruneSeenNonces(std::int64_t nowMs) {
  _db.execute("DELETE FROM seen_nonces_table WHERE expires_at_ms <= ?", {nowMs});
}

void DatabaseQueries::clearAllData() {
  for (const char* table : {"messages_table", "message_media_table", "contacts_table", "groups_table",
                            "seen_nonces_table", "vault_key_value_table"}) {
    _db.execute(std::string("DELETE FROM ") + table);
  }
}

// Unlike clearAllData, this leaves the key-value table standing and removes only the prefixes and
// keys named here. Any other entry that must go has to be passed in extraVaultKeys.
void DatabaseQueries::clearUserData(const QStringList& extraVaultKeys) {
  for (const char* table :
       {"messages_table", "message_media_table", "contacts_table", "groups_table", "seen_nonces_table"}) {
    _db.execute(std::string("DELETE FROM ") + table);
  }
  // What groups keep beside their records (earlier keys, membership changes, early changes,
  // members' names and lists, copies waiting for a list, my changes not yet held) goes with them.
  for (const char* prefix : {"ratchet_", "outbox_", "ptt_", "group_previous_keys_", "group_membership_", "group_early_",
                             "group_directory_", "group_copy_awaiting_list_", "group_own_change_"}) {
    deleteVaultKeysWithPrefix(QLatin1String(prefix));
  }
  deleteVaultKey(QStringLiteral("message_requests_v1"));
  for (const QString& key : extraVaultKeys) deleteVaultKey(key);
}

// Includes the given second itself and returns the newest first, without the reversal
// getPaginatedMessages makes.
std::vector<MessageRecord> DatabaseQueries::messagesAtOrBefore(const QString& conversationId, std::int64_t seconds,
                                                              int limit) {
  return _select<MessageRecord>(
      "SELECT * FROM messages_table WHERE conversation_id = ? AND timestamp <= ? ORDER BY timestamp DESC LIMIT ?",
      {conversationId, seconds, std::int64_t{limit}});
}

// Continues strictly before one known row, newest first. From second 100 and id "m5" it takes "m4"
// at 100 and "m9" at 99, but not "m5" again. The time alone would repeat or skip messages that
// share a second. Ids compare as text, so "m10" comes before "m5".
std::vector<MessageRecord> DatabaseQueries::messagesBefore(const QString& conversationId, std::int64_t seconds,
                                                          const QString& rowId, int limit) {
  return _select<MessageRecord>(
      "SELECT * FROM messages_table WHERE conversation_id = ? AND (timestamp < ? OR (timestamp = ? AND id < ?)) "
      "ORDER BY timestamp DESC, id DESC LIMIT ?",
      {conversationId, seconds, seconds, rowId, std::int64_t{limit}});
}

// Reads the whole table into memory, across all conversations.
std::vector<MessageRecord> DatabaseQueries::allMessagesByTime() {
  return _select<MessageRecord>("SELECT * FROM messages_table ORDER BY timestamp ASC", {});
}

// Derived from the stored messages, so a conversation without any does not appear.
QStringList DatabaseQueries::conversationIds() {
  SqlStatement statement(_db.handle(), "SELECT DISTINCT conversation_id FROM messages_table");
  QStringList out;
  while (statement.step()) out << statement.text(0);
  return out;
}

// Selects rows that carry a lifetime, whether or not it has run out; comparing it with the clock
// is left to the caller. A null or zero lifetime does not pass the condition.
std::vector<ExpiringRow> DatabaseQueries::expiringMessages() {
  SqlStatement statement(
      _db.handle(),
      "SELECT id, conversation_id, timestamp, expires_in_seconds FROM messages_table WHERE expires_in_seconds > 0");
  std::vector<ExpiringRow> out;
  while (statement.step()) {
    out.push_back({statement.text(0), statement.text(1), statement.integer(2), statement.integer(3)});
  }
  return out;
}

// Each filter that is set adds its clause and its parameter together, which keeps them in step.
// With both set, the parameters are conversation, second and sender; with neither, every id of the
// conversation is returned.
QStringList DatabaseQueries::messageIds(const QString& conversationId, std::optional<std::int64_t> atOrBeforeSeconds,
                                        std::optional<QString> senderId) {
  std::string sql = "SELECT id FROM messages_table WHERE conversation_id = ?";
  std::vector<SqlValue> params{conversationId};
  if (atOrBeforeSeconds) {
    sql += " AND timestamp <= ?";
    params.emplace_back(*atOrBeforeSeconds);
  }
  if (senderId) {
    sql += " AND sender_id = ?";
    params.emplace_back(*senderId);
  }
  SqlStatement statement(_db.handle(), sql);
  statement.bindAll(params);
  QStringList out;
  while (statement.step()) out << statement.text(0);
  return out;
}

// IMMEDIATE takes the write lock at once, so a competing writer shows up here and not halfway
// through the changes. SQLite refuses a second BEGIN inside an open transaction, so these calls
// cannot nest.
void DatabaseQueries::begin() { _db.exec("BEGIN IMMEDIATE"); }
void DatabaseQueries::commit() { _db.exec("COMMIT TRANSACTION"); }
void DatabaseQueries::rollback() { _db.exec("ROLLBACK TRANSACTION"); }

}  // namespace brindamel
