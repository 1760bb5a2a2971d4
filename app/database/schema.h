// The profile database's schema: six tables, two indexes, version 7, and the upgrade steps.
#pragma once

#include "database/sql_connection.h"

#include <string>
#include <string_view>
#include <vector>

namespace brindamel::schema {

inline constexpr int kSchemaVersion = 7;

enum class ColumnKind { text, integer, boolean, dateTime };

struct ColumnDef {
  std::string_view name;   // SQL column name
  std::string_view field;  // row record field name
  ColumnKind kind;
  bool nullable;
  std::string_view defaultLiteral;  // SQL literal, empty when none

  std::string_view sqlType() const { return kind == ColumnKind::text ? "TEXT" : "INTEGER"; }
  // A column is required when inserting when it is NOT NULL and has no default.
  bool requiredOnInsert() const { return !nullable && defaultLiteral.empty(); }
  // "<name>" TYPE [NOT ]NULL [DEFAULT x] [CHECK (...)]
  std::string definition() const;
};

struct TableDef {
  std::string_view name;
  std::string_view recordName;
  std::vector<ColumnDef> columns;
  std::string_view primaryKey;

  const ColumnDef& column(std::string_view columnName) const;
  std::string createStatement() const;
  std::string addColumnStatement(std::string_view columnName) const;
};

const TableDef& messagesTable();
const TableDef& messageMediaTable();
const TableDef& contactsTable();
const TableDef& groupsTable();
const TableDef& vaultKeyValueTable();
const TableDef& seenNoncesTable();

inline constexpr std::string_view kIdxMessagesConvTime =
    "CREATE INDEX idx_messages_conv_time ON messages_table (conversation_id, timestamp)";
inline constexpr std::string_view kIdxSeenNoncesExpires =
    "CREATE INDEX idx_seen_nonces_expires ON seen_nonces_table (expires_at_ms)";

// The statements that make a new database, in creation order.
std::vector<std::string> creationStatements();
// The statements that bring a database of `fromVersion` (1..6) up to version 7, in order.
std::vector<std::string> upgradeStatements(int fromVersion);

// Brings the opened file to version 7. A new file gets the whole schema; an older one runs
// its upgrade steps; both, with the version write, inside one transaction, so a refused
// statement leaves the file exactly as it was. A file written by a newer version of the
// application is refused untouched (NewerDatabaseError). Version 7 runs and writes nothing.
void openSchema(SqlConnection& connection);

}  // namespace brindamel::schema
