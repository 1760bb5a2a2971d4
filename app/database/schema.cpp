/*
 * Describes the tables as data and derives the SQL from it. Each table function holds one static
 * TableDef, whose columns turn themselves into SQL text; the creation list and the upgrade steps
 * both draw on those same definitions, so a column reads alike in a new file and an upgraded one.
 * openSchema compares the version stored in the file with kSchemaVersion, picks one of the two
 * lists and runs it in a transaction. A schema change therefore needs three edits that agree: the
 * table definition, a new upgrade step and the version number.
 */
#include "database/schema.h"

#include "core/errors.h"

#include <stdexcept>

namespace brindamel::schema {
namespace {

// Double quotes make SQLite read the name as an identifier even where it is also an SQL word, such
// as key. A quote inside the name is not doubled, so names must contain none. The fixed names
// below meet this.
std::string quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  out += name;
  out += '"';
  return out;
}

// The helpers store views, not copies, so the names passed in must outlive the table; string
// literals do.
ColumnDef text(std::string_view name, std::string_view field, bool nullable = false) {
  return {name, field, ColumnKind::text, nullable, {}};
}
ColumnDef integer(std::string_view name, std::string_view field, bool nullable = false) {
  return {name, field, ColumnKind::integer, nullable, {}};
}
// The default of 0 is what lets a NOT NULL flag be added to a table that already has rows: SQLite
// refuses ADD COLUMN with NOT NULL unless there is a non-null default.
ColumnDef boolean(std::string_view name, std::string_view field) {
  return {name, field, ColumnKind::boolean, false, "0"};
}
ColumnDef dateTime(std::string_view name, std::string_view field) {
  return {name, field, ColumnKind::dateTime, false, {}};
}

}  // namespace

// For is_mine this gives "is_mine" INTEGER NOT NULL DEFAULT 0 CHECK ("is_mine" IN (0, 1)). The
// default is pasted in as it stands, so a text default must carry its own SQL quotes, as
// 'delivered' does for status.
std::string ColumnDef::definition() const {
  std::string sql = quoted(name) + " " + std::string(sqlType()) + (nullable ? " NULL" : " NOT NULL");
  if (!defaultLiteral.empty()) sql += " DEFAULT " + std::string(defaultLiteral);
  if (kind == ColumnKind::boolean) sql += " CHECK (" + quoted(name) + " IN (0, 1))";
  return sql;
}

// An unknown name is a programming mistake rather than a database error, hence logic_error. The
// result refers into this table's own vector and lives as long as the table.
const ColumnDef& TableDef::column(std::string_view columnName) const {
  for (const ColumnDef& c : columns) {
    if (c.name == columnName) return c;
  }
  throw std::logic_error("unknown column " + std::string(columnName));
}

// The key is written as a table constraint after the last column, so primaryKey must name one of
// the columns; nothing here checks that.
std::string TableDef::createStatement() const {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(name) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columns[i].definition();
  }
  return sql + ", PRIMARY KEY (" + quoted(primaryKey) + "));";
}

// Uses the column's present definition, so editing an old column also changes what earlier upgrade
// steps add. An added column has to be nullable or have a default, or SQLite refuses it.
std::string TableDef::addColumnStatement(std::string_view columnName) const {
  return "ALTER TABLE " + quoted(name) + " ADD COLUMN " + column(columnName).definition() + ";";
}

// The static is built on the first call and shared afterwards, so the returned reference stays
// valid until the program exits. The same holds for the other table functions.
const TableDef& messagesTable() {
  static const TableDef table{"messages_table",
                              "MessageRecord",
                              {text("id", "id"),
                               text("conversation_id", "conversationId"),
                               text("sender_id", "senderId"),
                               text("sender_display_name", "senderDisplayName", true),
                               text("sender_avatar", "senderAvatar", true),
                               text("recipient_id", "recipientId"),
                               text("content", "content"),
                               dateTime("timestamp", "timestamp"),
                               boolean("is_mine", "isMine"),
                               {"status", "status", ColumnKind::text, false, "'delivered'"},
                               text("attachment_type", "attachmentType", true),
                               text("attachment_name", "attachmentName", true),
                               integer("media_duration_seconds", "mediaDurationSeconds", true),
                               boolean("is_view_once", "isViewOnce"),
                               integer("expires_in_seconds", "expiresInSeconds", true),
                               boolean("is_opened", "isOpened"),
                               boolean("has_media", "hasMedia")},
                              "id"};
  return table;
}

// No foreign key ties these rows to messages_table, so SQLite does not remove them when a message
// row goes.
const TableDef& messageMediaTable() {
  static const TableDef table{
      "message_media_table", "MessageMediaRecord", {text("row_id", "rowId"), text("data", "data")}, "row_id"};
  return table;
}

// The public key identifies the row; peer_id carries no unique constraint.
const TableDef& contactsTable() {
  static const TableDef table{"contacts_table",
                              "ContactRecord",
                              {text("peer_id", "peerId"),
                               text("display_name", "displayName"),
                               text("x25519_pubkey_hex", "x25519PubkeyHex"),
                               dateTime("added_at", "addedAt"),
                               text("last_known_ip", "lastKnownIp", true),
                               text("public_endpoint", "publicEndpoint", true),
                               text("avatar_base64", "avatarBase64", true),
                               text("device_list_json", "deviceListJson", true),
                               text("profile_json", "profileJson", true)},
                              "x25519_pubkey_hex"};
  return table;
}

const TableDef& groupsTable() {
  static const TableDef table{"groups_table",
                              "GroupRecord",
                              {text("id", "id"),
                               text("name", "name"),
                               text("group_key_hex", "groupKeyHex"),
                               text("creator_pubkey", "creatorPubkey"),
                               text("members_json", "membersJson"),
                               text("admins_json", "adminsJson"),
                               boolean("is_kicked", "isKicked"),
                               dateTime("created_at", "createdAt"),
                               text("image_base64", "imageBase64", true)},
                              "id"};
  return table;
}

const TableDef& vaultKeyValueTable() {
  static const TableDef table{
      "vault_key_value_table", "VaultEntry", {text("key", "key"), text("value", "value")}, "key"};
  return table;
}

// With the nonce as primary key, a plain second insert of the same one is refused by SQLite.
const TableDef& seenNoncesTable() {
  static const TableDef table{"seen_nonces_table",
                              "SeenNonceRecord",
                              {text("nonce", "nonce"), integer("expires_at_ms", "expiresAtMs")},
                              "nonce"};
  return table;
}

// The indexes come last because each needs its table to exist.
std::vector<std::string> creationStatements() {
  return {messagesTable().createStatement(),   messageMediaTable().createStatement(),
          contactsTable().createStatement(),   groupsTable().createStatement(),
          vaultKeyValueTable().createStatement(), seenNoncesTable().createStatement(),
          std::string(kIdxMessagesConvTime),   std::string(kIdxSeenNoncesExpires)};
}

// The tests are independent, not else-if, so an old file falls through every later step: version 5
// skips the first four blocks and gets expires_in_seconds, is_opened, has_media and the media
// table, while version 1 runs all eleven statements. Keep the blocks in ascending order.
std::vector<std::string> upgradeStatements(int fromVersion) {
  std::vector<std::string> out;
  if (fromVersion < 2) {
    out.push_back(messagesTable().addColumnStatement("sender_avatar"));
    out.push_back(contactsTable().addColumnStatement("avatar_base64"));
    out.push_back(groupsTable().addColumnStatement("image_base64"));
  }
  if (fromVersion < 3) out.push_back(contactsTable().addColumnStatement("device_list_json"));
  if (fromVersion < 4) {
    // Creates the table as it is defined today. A column added to it later would already be
    // present for files older than 4, and a further ADD COLUMN for it would fail on them. The
    // media table below has the same constraint.
    out.push_back(seenNoncesTable().createStatement());
    out.push_back(std::string(kIdxSeenNoncesExpires));
  }
  if (fromVersion < 5) out.push_back(contactsTable().addColumnStatement("profile_json"));
  if (fromVersion < 6) {
    out.push_back(messagesTable().addColumnStatement("expires_in_seconds"));
    out.push_back(messagesTable().addColumnStatement("is_opened"));
  }
  if (fromVersion < 7) {
    out.push_back(messagesTable().addColumnStatement("has_media"));
    out.push_back(messageMediaTable().createStatement());
  }
  return out;
}

// SQLite reports user version 0 for a file that has never set one, which is how a new file is told
// from an old one.
void openSchema(SqlConnection& connection) {
  const std::int64_t stored = connection.userVersion();
  if (stored == kSchemaVersion) return;
  if (stored > kSchemaVersion) {
    throw WrongStateError(QStringLiteral("Este banco de dados foi criado por uma versão mais nova do aplicativo."));
  }
  // Built before the transaction opens, so an unknown column name throws with nothing to undo. The
  // narrowing cast cannot lose a large value, since stored is below kSchemaVersion here.
  const std::vector<std::string> statements =
      stored == 0 ? creationStatements() : upgradeStatements(static_cast<int>(stored));
  // IMMEDIATE takes the write lock now instead of at the first write. It stands outside the try
  // because a refused BEGIN leaves no transaction to roll back.
  connection.exec("BEGIN IMMEDIATE");
  try {
    for (const std::string& sql : statements) connection.exec(sql);
    // The user version lives in the database file and is covered by the transaction, so the new
    // number and the new tables appear together or not at all.
    connection.setUserVersion(kSchemaVersion);
    connection.exec("COMMIT TRANSACTION");
  } catch (...) {
    try {
      connection.exec("ROLLBACK TRANSACTION");
    } catch (const SqlError&) {
      // The refusal already ended the transaction; the caller gets the first error.
    }
    // The inner handler has finished by now, so this rethrows the error that stopped the upgrade,
    // not one from the rollback.
    throw;
  }
}

}  // namespace brindamel::schema
