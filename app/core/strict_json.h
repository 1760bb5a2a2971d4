// JSON as it travels on the wire: key order preserved (the order each record gives), compact
// text, and strict reading. A repeated key is refused because two readers could otherwise
// disagree on which value a signed text carries.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace brindamel {

using Json = nlohmann::ordered_json;

// The value of `text`, or nullopt when it is not exactly one JSON value (surrounding whitespace
// allowed), holds a repeated key in any object, or is not valid UTF-8.
std::optional<Json> parseStrictJson(std::string_view text);
std::optional<Json> parseStrictJson(const QString& text);

// parseStrictJson that must give an object; nullopt otherwise.
std::optional<Json> parseJsonObject(const QString& text);

// The compact JSON text of `value` (no spaces, non-ASCII written as is).
QString toJsonText(const Json& value);

// The value of an integer field as a signed 64-bit number, or nullopt when `value` is not an
// integer (a fraction, a text) or does not fit.
std::optional<qint64> jsonInt64(const Json& value);

// A JSON text value as QString; nullopt when `value` is not a text.
std::optional<QString> jsonText(const Json& value);

// The member `key` of `object`, or nullptr when `object` is not an object or lacks it.
const Json* jsonMember(const Json& object, std::string_view key);

}  // namespace brindamel
