// Strict JSON arguments: standard JSON, whitespace allowed around tokens, keys in any order and
// unknown keys ignored; a repeated key or trailing text makes the whole argument invalid.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "secure.h"

namespace brindamel::crypto {

using Json = nlohmann::ordered_json;

// Parses the whole text; throws Failure on bad JSON, a repeated key or trailing text.
Json parse_strict(std::string_view text);

// Field readers for an object; each throws Failure on a wrong type or size.
// A required field that is missing throws too. An optional field gives nullptr only when its key
// is absent: a null value is a value of the wrong type, which its reader refuses.
const Json& require(const Json& object, const char* key);
const Json* optional_field(const Json& object, const char* key);

// An integer 0..max written as a plain JSON integer (not a float, not negative).
std::uint64_t read_uint(const Json& value, std::uint64_t max);
// An array of exactly out.size() integers 0..255.
void read_byte_array(const Json& value, std::span<std::uint8_t> out);
// An array of any number of integers 0..255.
Bytes read_byte_vector(const Json& value);
const std::string& read_string(const Json& value);

// Writes bytes as a JSON array of decimal integers, straight into a text under construction.
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);
// Writes a JSON string literal with standard escaping.
void append_json_string(std::string& out, std::string_view text);

}  // namespace brindamel::crypto
