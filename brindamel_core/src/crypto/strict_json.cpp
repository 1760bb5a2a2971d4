/*
 * Parses JSON text into a tree, picks typed values out of it, and writes byte arrays and strings
 * back as JSON text. A caller parses the whole text first, reaches a field through require or
 * optional_field, and hands it to a reader that checks type and range. The references and pointers
 * these return lead into the parsed tree, which must outlive them. The two append functions need
 * no tree and extend the caller's string in place.
 */
#include "strict_json.h"

#include <set>
#include <vector>

#include "errors.h"

namespace brindamel::crypto {

Json parse_strict(std::string_view text) {
  // The parser would skip a leading byte-order mark; only whitespace may surround the value.
  if (text.starts_with("\xEF\xBB\xBF")) throw Failure("JSON inválido");
  // One set of seen keys per open object; a repeated key aborts the parse.
  std::vector<std::set<std::string>> seen;
  auto callback = [&seen](int, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        seen.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get_ref<const std::string&>()).second)
          throw Failure("chave JSON repetida");
        break;
      default:
        break;
    }
    return true;
  };
  try {
    // Strict mode: anything but whitespace after the value is an error.
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const Json::exception&) {
    throw Failure("JSON inválido");
  }
}

const Json& require(const Json& object, const char* key) {
  if (!object.is_object()) throw Failure("objeto JSON esperado");
  auto it = object.find(key);
  if (it == object.end()) throw Failure("campo obrigatório ausente");
  return *it;
}

const Json* optional_field(const Json& object, const char* key) {
  if (!object.is_object()) throw Failure("objeto JSON esperado");
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}

// The parser stores plain non-negative integers as unsigned; the signed branch refuses negatives
// and still accepts -0 as 0. Integers too large for 64 bits arrive as floats and are refused, as
// is 1.0.
std::uint64_t read_uint(const Json& value, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= max) return v;
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
  }
  throw Failure("inteiro inválido");
}

// The length is checked before anything is written, but a bad element throws midway and leaves the
// earlier bytes in out.
void read_byte_array(const Json& value, std::span<std::uint8_t> out) {
  if (!value.is_array() || value.size() != out.size()) throw Failure("array de bytes inválido");
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(read_uint(value[i], 255));
}

Bytes read_byte_vector(const Json& value) {
  if (!value.is_array()) throw Failure("array de bytes inválido");
  Bytes out(value.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(read_uint(value[i], 255));
  return out;
}

const std::string& read_string(const Json& value) {
  if (!value.is_string()) throw Failure("texto esperado");
  return value.get_ref<const std::string&>();
}

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    unsigned v = bytes[i];
    int n = 0;
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    // This digit is also written for values from 100 up, so 105 keeps its middle zero: 105 / 10 =
    // 10, and 10 % 10 = 0.
    if (v >= 10) buf[n++] = static_cast<char>('0' + (v / 10) % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += ']';
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Copy runs of characters that need no escaping in one go; most texts are a single run.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so bytes from 0x80 up compare above 0x20 and multi-byte UTF-8 passes through
    // unescaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
  }
  // Flushes what follows the last escape, or the whole text if nothing was escaped.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace brindamel::crypto
