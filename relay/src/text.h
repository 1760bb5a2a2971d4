// Strict readers for everything that reaches the relay from the network: path segments, query
// strings, integers and UTF-8. They never throw; a refusal is a 4xx for the caller to send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindamel::relay {

// True for exactly 64 characters from [0-9a-f]: mailbox ids, blob ids, presence values.
[[nodiscard]] bool isLowerHex64(std::string_view text);

// True for a non-empty even-length text of [0-9a-fA-F] of exactly `chars` characters.
[[nodiscard]] bool isHexOfLength(std::string_view text, std::size_t chars);

// Decodes hex of either case; nullopt for odd length or a foreign character.
[[nodiscard]] std::optional<std::string> decodeHex(std::string_view text);

[[nodiscard]] std::string encodeHex(std::string_view bytes);

// A decimal integer with no sign, no blanks and no leading "+"; nullopt when it does not fit
// in int64 or holds anything but digits. A leading zero is accepted ("007" is 7).
[[nodiscard]] std::optional<std::int64_t> parseNonNegative(std::string_view text);

// Whole-text UTF-8 validity: refuses overlong forms, surrogates, code points over U+10FFFF and
// truncated sequences.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// The query of a request target, split on "&" and "=". Values are taken as written: every value
// the protocol carries is hex or digits, so percent-escapes are simply refused by the readers.
// A key given twice makes the whole query invalid, so that two readers cannot see two values.
class Query {
 public:
  [[nodiscard]] static std::optional<Query> parse(std::string_view query);
  [[nodiscard]] std::optional<std::string_view> get(std::string_view key) const;

 private:
  std::vector<std::pair<std::string_view, std::string_view>> _items;
};

// Splits a request target into its path and its query (without the "?").
[[nodiscard]] std::pair<std::string_view, std::string_view> splitTarget(std::string_view target);

// Compares two secrets without an early exit on the first differing byte.
[[nodiscard]] bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace brindamel::relay
