// Row records: one immutable record per table row, with the column conversions of the schema
// (booleans as 1/0, date-times as whole seconds read back as local time).
#pragma once

#include "database/schema.h"
#include "database/sql_connection.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brindamel {

// A record refused before an insert; the text names the record and each refused column.
class InvalidDataError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One field of a record in memory: absent, integer, text, bool or date-time.
using FieldValue = std::variant<std::monostate, std::int64_t, QString, bool, QDateTime>;
using ColumnValues = std::vector<std::pair<std::string_view, SqlValue>>;

namespace records {
// Column values of the given fields: every NOT NULL column, a NULL-able one only when present.
ColumnValues toColumns(const schema::TableDef& table, const std::vector<FieldValue>& fields);
// "<Record>(field: value, ...)"; an absent field shows as null.
QString toText(const schema::TableDef& table, const std::vector<FieldValue>& fields);
QJsonObject toJson(const schema::TableDef& table, const std::vector<FieldValue>& fields);
// Reads the current row; with a prefix, columns are looked up as "<prefix>.<column>".
// A NULL in a NOT NULL column, or a missing column, throws SqlError.
std::vector<FieldValue> readRow(const schema::TableDef& table, const SqlStatement& row, std::string_view prefix);
// Throws InvalidDataError when a given NOT NULL column is NULL or, when inserting, a required
// column is missing.
void validateIntegrity(const schema::TableDef& table, const ColumnValues& columns, bool inserting);

// Date-times keep whole seconds only: milliseconds / 1000, truncated toward zero.
std::int64_t toStoredSeconds(const QDateTime& time);
QDateTime fromStoredSeconds(std::int64_t seconds);
}  // namespace records

// Common members, written once for the six records.
template <typename Record>
struct RowRecord {
  ColumnValues toColumns() const { return records::toColumns(Record::table(), self().fields()); }
  QString toString() const { return records::toText(Record::table(), self().fields()); }
  QJsonObject toJson() const { return records::toJson(Record::table(), self().fields()); }
  static Record read(const SqlStatement& row, std::string_view prefix = {}) {
    return Record::fromFields(records::readRow(Record::table(), row, prefix));
  }
  bool operator==(const RowRecord&) const = default;

 private:
  const Record& self() const { return static_cast<const Record&>(*this); }
};

struct MessageRecord : RowRecord<MessageRecord> {
  QString id;
  QString conversationId;
  QString senderId;
  std::optional<QString> senderDisplayName;
  std::optional<QString> senderAvatar;
  QString recipientId;
  QString content;
  QDateTime timestamp;
  bool isMine = false;
  QString status;
  std::optional<QString> attachmentType;
  std::optional<QString> attachmentName;
  std::optional<std::int64_t> mediaDurationSeconds;
  bool isViewOnce = false;
  std::optional<std::int64_t> expiresInSeconds;
  bool isOpened = false;
  bool hasMedia = false;

  static const schema::TableDef& table() { return schema::messagesTable(); }
  std::vector<FieldValue> fields() const;
  static MessageRecord fromFields(const std::vector<FieldValue>& f);
  bool operator==(const MessageRecord&) const = default;
};

struct MessageMediaRecord : RowRecord<MessageMediaRecord> {
  QString rowId;
  QString data;

  static const schema::TableDef& table() { return schema::messageMediaTable(); }
  std::vector<FieldValue> fields() const;
  static MessageMediaRecord fromFields(const std::vector<FieldValue>& f);
  bool operator==(const MessageMediaRecord&) const = default;
};

struct ContactRecord : RowRecord<ContactRecord> {
  QString peerId;
  QString displayName;
  QString x25519PubkeyHex;
  QDateTime addedAt;
  std::optional<QString> lastKnownIp;
  std::optional<QString> publicEndpoint;
  std::optional<QString> avatarBase64;
  std::optional<QString> deviceListJson;
  std::optional<QString> profileJson;

  static const schema::TableDef& table() { return schema::contactsTable(); }
  std::vector<FieldValue> fields() const;
  static ContactRecord fromFields(const std::vector<FieldValue>& f);
  bool operator==(const ContactRecord&) const = default;
};

struct GroupRecord : RowRecord<GroupRecord> {
  QString id;
  QString name;
  QString groupKeyHex;
  QString creatorPubkey;
  QString membersJson;
  QString adminsJson;
  bool isKicked = false;
  QDateTime createdAt;
  std::optional<QString> imageBase64;

  static const schema::TableDef& table() { return schema::groupsTable(); }
  std::vector<FieldValue> fields() const;
  static GroupRecord fromFields(const std::vector<FieldValue>& f);
  bool operator==(const GroupRecord&) const = default;
};

struct VaultEntry : RowRecord<VaultEntry> {
  QString key;
  QString value;

  static const schema::TableDef& table() { return schema::vaultKeyValueTable(); }
  std::vector<FieldValue> fields() const;
  static VaultEntry fromFields(const std::vector<FieldValue>& f);
  bool operator==(const VaultEntry&) const = default;
};

struct SeenNonceRecord : RowRecord<SeenNonceRecord> {
  QString nonce;
  std::int64_t expiresAtMs = 0;

  static const schema::TableDef& table() { return schema::seenNoncesTable(); }
  std::vector<FieldValue> fields() const;
  static SeenNonceRecord fromFields(const std::vector<FieldValue>& f);
  bool operator==(const SeenNonceRecord&) const = default;
};

}  // namespace brindamel
