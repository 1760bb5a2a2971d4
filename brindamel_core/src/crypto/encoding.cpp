/*
 * Converts bytes to and from hex and unpadded base64, frames base64 bodies behind a "c1." prefix,
 * and writes and checks UTF-8. The readers are strict: malformed text raises Failure instead of
 * being skipped or repaired, while is_utf8 answers with a bool. Both hex readers share one digit
 * decoder, and the envelope pair is built on the base64 routines, so a body written by
 * compact_envelope reads back as the same bytes. The only shared state is constant tables, one of
 * them computed at compile time.
 */
#include "encoding.h"

#include <array>

#include "errors.h"

namespace brindamel::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_b64_table() {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so characters outside the alphabet need -1 to be told apart; '=' is
  // among them, which makes padded text invalid.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Table = make_b64_table();

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller must have checked that the length is even and that out holds half as many bytes. On a
// bad digit the bytes before it are already written.
void decode_hex_into(std::string_view hex, std::uint8_t* out) {
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw Failure("hex inválido");
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

void hex_exact(std::string_view hex, std::span<std::uint8_t> out) {
  if (hex.size() % 2 != 0) throw Failure("hex de tamanho ímpar");
  // Validate every digit before judging the length, so the failure reason is the real one.
  SecureBytes tmp(hex.size() / 2);
  // Decoding into a temporary leaves out untouched when a digit or the length is wrong.
  decode_hex_into(hex, tmp.data());
  if (tmp.size() != out.size()) throw Failure("tamanho de chave inválido");
  std::copy(tmp.begin(), tmp.end(), out.begin());
}

Bytes hex_any(std::string_view hex) {
  if (hex.size() % 2 != 0) throw Failure("hex de tamanho ímpar");
  Bytes out(hex.size() / 2);
  decode_hex_into(hex, out.data());
  return out;
}

namespace {

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A tail of one byte gives two characters and a tail of two gives three, without '='. The byte
  // 0x41 becomes 0x410000, whose top two groups are 16 and 16, so "QQ".
  if (rest == 1) {
    const std::uint32_t v = bytes[i] << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to the exact unpadded length: 1, 2 and 3 bytes give 2, 3 and 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  append_base64(out, bytes);
  return out;
}

Bytes base64_decode(std::string_view text) {
  const std::size_t tail = text.size() % 4;
  // A lone last character carries 6 bits, too few for a byte.
  if (tail == 1) throw Failure("base64 inválido");
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = kB64Table[static_cast<unsigned char>(c)];
    if (v < 0) throw Failure("base64 inválido");
    // Old bits fall off the top of acc harmlessly, since fewer than 8 are still pending before
    // each shift.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover low bits of the last character must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) throw Failure("base64 não canônico");
  return out;
}

// Does not check cp: surrogates or values above 0x10FFFF would produce bytes that is_utf8 rejects.
// U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Starting at 0xc2 rules out C0 and C1, which could only begin overlong forms of ASCII.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Refuses what the lead byte alone cannot: overlong forms (E0 80 80 yields 0), surrogates (ED
    // A0 80 yields 0xD800) and values past the Unicode limit (F4 90 80 80 yields 0x110000).
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::string compact_envelope(std::span<const std::uint8_t> body) {
  std::string out;
  out.reserve(3 + (body.size() * 4 + 2) / 3);
  out = "c1.";
  append_base64(out, body);
  return out;
}

Bytes read_compact_envelope(std::string_view text, std::size_t min_body) {
  if (text.size() < 3 || text.substr(0, 3) != "c1.") throw Failure("envelope compacto inválido");
  Bytes body = base64_decode(text.substr(3));
  // min_body counts decoded bytes, so callers can slice fixed-size leading fields without checking
  // again; a bare "c1." passes only when it is 0.
  if (body.size() < min_body) throw Failure("envelope curto demais");
  return body;
}

}  // namespace brindamel::crypto
