// JSON helpers shared by every record: the wire JSON type and the typed readers that turn a
// missing or mistyped value into RecordFormatError.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brindamel {

// Wire JSON keeps its keys in the order they were written; records depend on that order.
using Json = nlohmann::ordered_json;

// A record's JSON lacks a required value or holds one of the wrong type. Callers that read
// records from outside (sync, pairing, backups, group actions) treat the record as unreadable.
class RecordFormatError : public std::runtime_error {
 public:
  explicit RecordFormatError(const std::string& what) : std::runtime_error(what) {}
};

inline std::string toUtf8(const QString& text) { return text.toStdString(); }
inline QString fromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

namespace json {

// Null when the key is absent or its value is null.
inline const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

inline QString requiredText(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr || !value->is_string()) {
    throw RecordFormatError("\"" + std::string(key) + "\" must be a text");
  }
  return fromUtf8(value->get_ref<const std::string&>());
}

// Absent and null read as nullopt; any other non-text is an error.
inline std::optional<QString> optionalText(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) throw RecordFormatError("\"" + std::string(key) + "\" must be a text or null");
  return fromUtf8(value->get_ref<const std::string&>());
}

// An integer that fits in 64 bits (a fraction or a text is not one).
inline std::optional<int64_t> integerValue(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

inline int64_t requiredInteger(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  const auto v = value ? integerValue(*value) : std::nullopt;
  if (!v) throw RecordFormatError("\"" + std::string(key) + "\" must be an integer");
  return *v;
}

// Absent and null read as nullopt; any other non-integer is an error.
inline std::optional<int64_t> optionalInteger(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return std::nullopt;
  const auto v = integerValue(*value);
  if (!v) throw RecordFormatError("\"" + std::string(key) + "\" must be an integer or null");
  return v;
}

// The value when it is an integer; anything else (also a wrong type) gives the fallback.
inline int64_t lenientInteger(const Json& object, std::string_view key, int64_t fallback) {
  const Json* value = find(object, key);
  if (value == nullptr) return fallback;
  return integerValue(*value).value_or(fallback);
}

// Anything but true reads as false.
inline bool lenientFlag(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Absent and null read as false; any other non-bool is an error.
inline bool optionalFlag(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return false;
  if (!value->is_boolean()) throw RecordFormatError("\"" + std::string(key) + "\" must be a bool or null");
  return value->get<bool>();
}

inline QStringList requiredTextArray(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr || !value->is_array()) {
    throw RecordFormatError("\"" + std::string(key) + "\" must be an array");
  }
  QStringList out;
  out.reserve(static_cast<qsizetype>(value->size()));
  for (const Json& element : *value) {
    if (!element.is_string()) throw RecordFormatError("\"" + std::string(key) + "\" must hold texts");
    out.append(fromUtf8(element.get_ref<const std::string&>()));
  }
  return out;
}

inline Json textArray(const QStringList& texts) {
  Json out = Json::array();
  for (const QString& text : texts) out.push_back(toUtf8(text));
  return out;
}

}  // namespace json
}  // namespace brindamel
