// Strict readers and canonical writers of the library's text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "secure.h"

namespace brindamel::crypto {

// Lowercase hex, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Decodes hex of either case into exactly out.size() bytes; throws Failure on an odd length, a
// non-hex character or any other decoded length.
void hex_exact(std::string_view hex, std::span<std::uint8_t> out);
template <std::size_t N>
Secret<N> hex_secret(std::string_view hex) {
  Secret<N> s;
  hex_exact(hex, s.bytes);
  return s;
}
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
  std::array<std::uint8_t, N> a{};
  hex_exact(hex, a);
  return a;
}
// Decodes hex of any even length.
Bytes hex_any(std::string_view hex);

// Standard base64 alphabet without padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Canonical unpadded base64 only (no '=', no whitespace, zero leftover bits); throws Failure.
Bytes base64_decode(std::string_view text);

// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text) noexcept;

// The compact envelope "c1." + base64(body).
std::string compact_envelope(std::span<const std::uint8_t> body);
// Reads a compact envelope whose body must hold at least min_body bytes; throws Failure.
Bytes read_compact_envelope(std::string_view text, std::size_t min_body);

}  // namespace brindamel::crypto
