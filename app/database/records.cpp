/*
 * Converts records to and from database rows by way of a plain list of field values. On the way
 * out, fields() lists a record's members and the table definition turns them into SQL columns,
 * text or JSON; on the way in, readRow() builds the same list from a row and fromFields() fills
 * the members. Values are matched to columns by position alone, so fields(), fromFields() and the
 * table's column list must keep one order.
 */
#include "database/records.h"

#include <QJsonValue>

namespace brindamel {
namespace records {
namespace {

using schema::ColumnKind;

// The column's kind picks the alternative to read, so a value of another type throws
// std::bad_variant_access instead of being converted. An absent value becomes SQL NULL whatever
// the kind.
SqlValue toSql(const schema::ColumnDef& column, const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return std::monostate{};
  switch (column.kind) {
    case ColumnKind::text:
      return std::get<QString>(value);
    case ColumnKind::integer:
      return std::get<std::int64_t>(value);
    case ColumnKind::boolean:
      return std::int64_t{std::get<bool>(value) ? 1 : 0};
    case ColumnKind::dateTime:
      return toStoredSeconds(std::get<QDateTime>(value));
  }
  return std::monostate{};
}

QString fieldText(const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return QStringLiteral("null");
  if (const auto* n = std::get_if<std::int64_t>(&value)) return QString::number(*n);
  if (const auto* s = std::get_if<QString>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? QStringLiteral("true") : QStringLiteral("false");
  // Date-times are the one alternative left here; a type added to FieldValue needs its own test
  // above, or this std::get throws.
  return std::get<QDateTime>(value).toString(Qt::ISODateWithMs);
}

// Date-times become milliseconds since the epoch here, while toSql() stores whole seconds, so the
// two numbers for one instant differ by a factor of about 1000.
QJsonValue fieldJson(const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return QJsonValue::Null;
  // The cast picks one QJsonValue constructor: where std::int64_t is long, the call would be
  // ambiguous between the numeric overloads.
  if (const auto* n = std::get_if<std::int64_t>(&value)) return QJsonValue(static_cast<qint64>(*n));
  if (const auto* s = std::get_if<QString>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  return QJsonValue(std::get<QDateTime>(value).toMSecsSinceEpoch());
}

template <typename T>
std::optional<T> opt(const FieldValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  return std::get<T>(value);
}

// Inverse of opt(). Only a missing optional counts as absent; an empty string is present and stays
// a text value.
template <typename T>
FieldValue field(const std::optional<T>& value) {
  return value ? FieldValue(*value) : FieldValue(std::monostate{});
}

}  // namespace

// The fraction is lost for good: 1999 ms is stored as 1 and read back as 1000 ms, so a record with
// milliseconds doesn't compare equal to itself after a round trip.
std::int64_t toStoredSeconds(const QDateTime& time) { return time.toMSecsSinceEpoch() / 1000; }

// In UTC: the value is an instant, and a local-time value asks the C library for the time zone
// (a stat of the zone file each time), which every message row read paid twice.
QDateTime fromStoredSeconds(std::int64_t seconds) { return QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::UTC); }

// Expects at least one field per table column; the index isn't checked. The names in the result
// are views of the schema's names, not copies, so those must outlive it.
ColumnValues toColumns(const schema::TableDef& table, const std::vector<FieldValue>& fields) {
  ColumnValues out;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const schema::ColumnDef& column = table.columns[i];
    const bool absent = std::holds_alternative<std::monostate>(fields[i]);
    // An absent nullable column is left out, so a statement built from this list doesn't mention
    // it. An absent NOT NULL column goes on as NULL, which validateIntegrity() reports by name.
    if (absent && column.nullable) continue;
    out.emplace_back(column.name, toSql(column, fields[i]));
  }
  return out;
}

QString toText(const schema::TableDef& table, const std::vector<FieldValue>& fields) {
  QStringList parts;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    // The length is passed along because a string_view need not end in a zero byte.
    parts << QString::fromLatin1(table.columns[i].field.data(), static_cast<int>(table.columns[i].field.size())) +
                 QStringLiteral(": ") + fieldText(fields[i]);
  }
  return QString::fromLatin1(table.recordName.data(), static_cast<int>(table.recordName.size())) +
         QLatin1Char('(') + parts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

// Keys are the field names, not the column names. An absent field keeps its key with a null value.
QJsonObject toJson(const schema::TableDef& table, const std::vector<FieldValue>& fields) {
  QJsonObject out;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const auto name = table.columns[i].field;
    out.insert(QString::fromLatin1(name.data(), static_cast<int>(name.size())), fieldJson(fields[i]));
  }
  return out;
}

// Columns are found by name, so the order in the SELECT is free; the result always follows the
// table's order, which fromFields() indexes into.
std::vector<FieldValue> readRow(const schema::TableDef& table, const SqlStatement& row, std::string_view prefix) {
  std::vector<FieldValue> out;
  out.reserve(table.columns.size());
  for (const schema::ColumnDef& column : table.columns) {
    // Declared outside the conditional below because name may point into it: with prefix "m", a
    // column "id" is looked up as "m.id".
    const std::string prefixed =
        prefix.empty() ? std::string() : std::string(prefix) + "." + std::string(column.name);
    const std::string_view name = prefix.empty() ? std::string_view(column.name) : std::string_view(prefixed);
    const int index = row.columnIndex(name);
    if (index < 0) throw SqlError(SQLITE_ERROR, "coluna ausente no resultado: " + std::string(name));
    if (row.isNull(index)) {
      if (!column.nullable) throw SqlError(SQLITE_MISMATCH, "NULL na coluna NOT NULL " + std::string(name));
      out.emplace_back(std::monostate{});
      continue;
    }
    // Each case must append exactly one value. A kind without a case would append none and shift
    // every later field down one position.
    switch (column.kind) {
      case ColumnKind::text:
        out.emplace_back(row.text(index));
        break;
      case ColumnKind::integer:
        out.emplace_back(row.integer(index));
        break;
      case ColumnKind::boolean:
        // Any nonzero number reads as true, although toSql() writes only 1 or 0.
        out.emplace_back(row.integer(index) != 0);
        break;
      case ColumnKind::dateTime:
        out.emplace_back(fromStoredSeconds(row.integer(index)));
        break;
    }
  }
  return out;
}

// Gathers all refusals before throwing, so one error names every bad column. Given columns that
// the table doesn't have are ignored.
void validateIntegrity(const schema::TableDef& table, const ColumnValues& columns, bool inserting) {
  QStringList refused;
  for (const schema::ColumnDef& column : table.columns) {
    const auto given = std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.first == column.name; });
    const QString field = QString::fromLatin1(column.field.data(), static_cast<int>(column.field.size()));
    if (given != columns.end()) {
      if (!column.nullable && std::holds_alternative<std::monostate>(given->second)) {
        refused << field + QStringLiteral(": coluna não anulável e sem valor padrão");
      }
    } else if (inserting && column.requiredOnInsert()) {
      // Only an insert needs the column to be there; otherwise a column that isn't given passes
      // without complaint.
      refused << field + QStringLiteral(": valor obrigatório ausente");
    }
  }
  if (!refused.isEmpty()) {
    throw InvalidDataError(QStringLiteral("%1 inválido: %2")
                               .arg(QString::fromLatin1(table.recordName.data(), static_cast<int>(table.recordName.size())),
                                    refused.join(QStringLiteral("; ")))
                               .toStdString());
  }
}

}  // namespace records

using records::field;
using records::opt;

// Seventeen values in table order. A new column must go in at the same position here, in
// fromFields() and in the schema, since a swap of two texts would go unnoticed.
std::vector<FieldValue> MessageRecord::fields() const {
  return {id,           conversationId, senderId, field(senderDisplayName), field(senderAvatar),
          recipientId,  content,        timestamp, isMine,                   status,
          field(attachmentType), field(attachmentName), field(mediaDurationSeconds), isViewOnce,
          field(expiresInSeconds), isOpened, hasMedia};
}

// Needs all 17 entries, as operator[] checks no bounds. Required members use std::get, which
// throws on an absent value; opt() turns absence into an empty optional.
MessageRecord MessageRecord::fromFields(const std::vector<FieldValue>& f) {
  MessageRecord r;
  r.id = std::get<QString>(f[0]);
  r.conversationId = std::get<QString>(f[1]);
  r.senderId = std::get<QString>(f[2]);
  r.senderDisplayName = opt<QString>(f[3]);
  r.senderAvatar = opt<QString>(f[4]);
  r.recipientId = std::get<QString>(f[5]);
  r.content = std::get<QString>(f[6]);
  r.timestamp = std::get<QDateTime>(f[7]);
  r.isMine = std::get<bool>(f[8]);
  r.status = std::get<QString>(f[9]);
  r.attachmentType = opt<QString>(f[10]);
  r.attachmentName = opt<QString>(f[11]);
  r.mediaDurationSeconds = opt<std::int64_t>(f[12]);
  r.isViewOnce = std::get<bool>(f[13]);
  r.expiresInSeconds = opt<std::int64_t>(f[14]);
  r.isOpened = std::get<bool>(f[15]);
  r.hasMedia = std::get<bool>(f[16]);
  return r;
}

std::vector<FieldValue> MessageMediaRecord::fields() const { return {rowId, data}; }

// Both columns are required, so an absent value throws instead of giving an empty string.
MessageMediaRecord MessageMediaRecord::fromFields(const std::vector<FieldValue>& f) {
  MessageMediaRecord r;
  r.rowId = std::get<QString>(f[0]);
  r.data = std::get<QString>(f[1]);
  return r;
}

// The first four values are required; the other five pass through field() and may be absent.
std::vector<FieldValue> ContactRecord::fields() const {
  return {peerId, displayName, x25519PubkeyHex, addedAt, field(lastKnownIp), field(publicEndpoint),
          field(avatarBase64), field(deviceListJson), field(profileJson)};
}

ContactRecord ContactRecord::fromFields(const std::vector<FieldValue>& f) {
  ContactRecord r;
  r.peerId = std::get<QString>(f[0]);
  r.displayName = std::get<QString>(f[1]);
  r.x25519PubkeyHex = std::get<QString>(f[2]);
  r.addedAt = std::get<QDateTime>(f[3]);
  r.lastKnownIp = opt<QString>(f[4]);
  r.publicEndpoint = opt<QString>(f[5]);
  r.avatarBase64 = opt<QString>(f[6]);
  r.deviceListJson = opt<QString>(f[7]);
  r.profileJson = opt<QString>(f[8]);
  return r;
}

// Only the image, in last place, may be absent.
std::vector<FieldValue> GroupRecord::fields() const {
  return {id, name, groupKeyHex, creatorPubkey, membersJson, adminsJson, isKicked, createdAt, field(imageBase64)};
}

GroupRecord GroupRecord::fromFields(const std::vector<FieldValue>& f) {
  GroupRecord r;
  r.id = std::get<QString>(f[0]);
  r.name = std::get<QString>(f[1]);
  r.groupKeyHex = std::get<QString>(f[2]);
  r.creatorPubkey = std::get<QString>(f[3]);
  r.membersJson = std::get<QString>(f[4]);
  r.adminsJson = std::get<QString>(f[5]);
  r.isKicked = std::get<bool>(f[6]);
  r.createdAt = std::get<QDateTime>(f[7]);
  r.imageBase64 = opt<QString>(f[8]);
  return r;
}

// The key comes first and the value second; both are text, so swapping them would still compile.
std::vector<FieldValue> VaultEntry::fields() const { return {key, value}; }

VaultEntry VaultEntry::fromFields(const std::vector<FieldValue>& f) {
  VaultEntry r;
  r.key = std::get<QString>(f[0]);
  r.value = std::get<QString>(f[1]);
  return r;
}

// The expiry travels as a plain integer, not a QDateTime, so it keeps its milliseconds instead of
// being cut to whole seconds.
std::vector<FieldValue> SeenNonceRecord::fields() const { return {nonce, expiresAtMs}; }

SeenNonceRecord SeenNonceRecord::fromFields(const std::vector<FieldValue>& f) {
  SeenNonceRecord r;
  r.nonce = std::get<QString>(f[0]);
  r.expiresAtMs = std::get<std::int64_t>(f[1]);
  return r;
}

}  // namespace brindamel
