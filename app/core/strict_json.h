// JSON as it travels on the wire: key order preserved (the order each record gives), compact
// text, and strict reading. A repeated key is refused because two readers could otherwise
// disagree on which value a signed text carries.
//
// Reading takes time linear in the text, whatever its shape, so a stranger's input cannot stall
// the caller. Callers whose wire shape is small (a datagram, a direct packet, a relay's info)
// also bound its nesting and width with JsonLimits:
//   constexpr JsonLimits kBeaconLimits{.maxDepth = 2, .maxKeysPerObject = 16};
//   const std::optional<Json> beacon = parseStrictJson(bytes, kBeaconLimits);
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace brindamel {

using Json = nlohmann::ordered_json;

// Bounds on the shape of a text; 0 leaves a bound off. A text that passes one is refused as a
// whole, like a malformed one.
struct JsonLimits {
  // Objects and arrays nested in one another: {} has depth 1, {"a":[1]} depth 2, a bare value 0.
  int maxDepth = 0;
  std::size_t maxKeysPerObject = 0;
  std::size_t maxItemsPerArray = 0;
};

// The value of `text`, or nullopt when it is not exactly one JSON value (surrounding whitespace
// allowed), holds a repeated key in any object, is not valid UTF-8 or passes a bound of `limits`.
std::optional<Json> parseStrictJson(std::string_view text);
std::optional<Json> parseStrictJson(std::string_view text, const JsonLimits& limits);
std::optional<Json> parseStrictJson(const QString& text);
std::optional<Json> parseStrictJson(const QString& text, const JsonLimits& limits);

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
