/*
 * Byte-by-byte checks and conversions for hex, decimal and UTF-8 text, and the splitting of a
 * request target and its query. The hex readers share hexValue, which marks a foreign character
 * with -1. Bad input comes back as false or nullopt. splitTarget and Query return views into the
 * text they were given, so that text must outlive them.
 */
#include "text.h"

#include <limits>

namespace brindamel::relay {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isLowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isHexOfLength(std::string_view text, std::size_t chars) {
  if (text.size() != chars || chars == 0 || chars % 2 != 0) return false;
  for (char c : text) {
    if (hexValue(c) < 0) return false;
  }
  return true;
}

std::optional<std::string> decodeHex(std::string_view text) {
  // Checked first because the loop reads text[i + 1]; with an even length that index always
  // exists. Empty text decodes to an empty string, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string encodeHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that b >> 4 stays within 0 to 15; a negative char would index in front of the
  // table.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::optional<std::int64_t> parseNonNegative(std::string_view text) {
  // The int64 maximum has 19 digits. Leading zeros count towards the length, so a 7 padded to 20
  // characters is refused.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With value 922337203685477580, a
    // digit of 7 gives exactly the maximum and passes; for 8 the bound drops to 922337203685477579
    // and the text is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    std::uint32_t cp;
    std::uint32_t minimum;
    if ((c & 0xe0) == 0xc0) {
      length = 2, cp = c & 0x1f, minimum = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3, cp = c & 0x0f, minimum = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4, cp = c & 0x07, minimum = 0x10000;
    } else {
      // Reached by a continuation byte with no lead byte (0x80 to 0xbf) and by 0xf8 and above.
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // The bytes c0 80 decode to 0, below the two-byte minimum of 0x80, so they are refused as
    // overlong; f4 90 80 80 decodes to 0x110000 and is over the top.
    if (cp < minimum || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += length;
  }
  return true;
}

std::optional<Query> Query::parse(std::string_view query) {
  Query out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    // Without "=", eq is npos and the whole item becomes the key, with an empty value. Only the
    // first "=" splits, so "a=b=c" has the value "b=c".
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    if (out.get(key)) return std::nullopt;
    out._items.emplace_back(key, value);
  }
  return out;
}

std::optional<std::string_view> Query::get(std::string_view key) const {
  for (const auto& [k, v] : _items) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::pair<std::string_view, std::string_view> splitTarget(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // A length difference is recorded here and the shared prefix is still compared in full, so "ab"
  // never equals "abc".
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace brindamel::relay
