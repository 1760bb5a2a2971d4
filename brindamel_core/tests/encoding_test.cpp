// The strict readers every function relies on.
#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/errors.h"
#include "crypto/primitives.h"
#include "crypto/strict_json.h"

using namespace brindamel::crypto;

TEST(Hex, ReadsEitherCaseAndWritesLowercase) {
  auto a = hex_array<4>("00aBcDfF");
  EXPECT_EQ(to_hex(a), "00abcdff");
}

TEST(Hex, RefusesMalformedInput) {
  // The target holds 4 bytes, so well-formed hex of 3 or 5 bytes must fail just like odd lengths,
  // stray characters and spaces.
  for (const char* bad : {"0", "0g", "0x00", " 00", "00 ", "000000", "0000000000"}) {
    std::array<std::uint8_t, 4> out{};
    EXPECT_THROW(hex_exact(bad, out), Failure) << bad;
  }
}

TEST(Base64, RoundTripsEveryTailLength) {
  Bytes data;
  // Each length from 0 to 9 is tested before a byte is added, so all three remainders modulo 3
  // occur.
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(data)), data);
    data.push_back(static_cast<std::uint8_t>(n * 37));
  }
  EXPECT_EQ(base64_encode(as_bytes("foob")), "Zm9vYg");
}

TEST(Base64, RefusesNonCanonicalText) {
  // Four bytes leave 4 spare bits in the last character, which must be zero: "g" is 100000, while
  // "h" is 100001 and is refused. A lone "Z" holds 6 bits, less than a byte, and padding,
  // whitespace and the URL-safe "-" are refused too.
  for (const char* bad : {"Zm9vYg==", "Zm9vYh", "Z", "Zm9v Yg", "Zm9v\nYg", "Zm9v-g"})
    EXPECT_THROW(base64_decode(bad), Failure) << bad;
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(is_utf8("plain ascii"));
  EXPECT_TRUE(is_utf8("ação 🎤"));
  // In order: a byte that never occurs in UTF-8, two overlong forms of "/", a surrogate, a code
  // point above U+10FFFF, and a sequence cut short.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xe2\x82"})
    EXPECT_FALSE(is_utf8(bad)) << bad;
}

TEST(CompactEnvelope, ChecksPrefixAndMinimumBody) {
  Bytes body(28, 7);
  auto text = compact_envelope(body);
  EXPECT_EQ(read_compact_envelope(text, 28), body);
  EXPECT_THROW(read_compact_envelope(text, 29), Failure);
  // The prefix is case-sensitive, and below "c1" without its dot fails even when no body is
  // required.
  EXPECT_THROW(read_compact_envelope("C1." + text.substr(3), 28), Failure);
  EXPECT_THROW(read_compact_envelope("c1", 0), Failure);
}

TEST(StrictJson, AcceptsWhitespaceAndUnknownKeys) {
  auto j = parse_strict(" {\n \"a\" : [1, 2 ,255], \"extra\": {\"x\":1} }\t");
  std::array<std::uint8_t, 3> out{};
  read_byte_array(require(j, "a"), out);
  EXPECT_EQ(out[2], 255);
}

TEST(StrictJson, RefusesDuplicatesTrailingTextAndBadValues) {
  EXPECT_THROW(parse_strict(R"({"a":1,"a":2})"), Failure);
  // Duplicate keys are refused in nested objects as well.
  EXPECT_THROW(parse_strict(R"({"o":{"a":1,"a":2}})"), Failure);
  EXPECT_THROW(parse_strict(R"({"a":1} x)"), Failure);
  EXPECT_THROW(parse_strict(R"({"a":1,})"), Failure);
  EXPECT_THROW(parse_strict("\xEF\xBB\xBF{\"a\":1}"), Failure);
  std::array<std::uint8_t, 2> out{};
  EXPECT_THROW(read_byte_array(parse_strict("[1,256]"), out), Failure);
  EXPECT_THROW(read_byte_array(parse_strict("[1]"), out), Failure);
  EXPECT_THROW(read_byte_array(parse_strict("[1,-1]"), out), Failure);
  EXPECT_THROW(read_uint(parse_strict("1.5"), 10), Failure);
  // The limit is inclusive: 4294967296 is one too many, 4294967295 is accepted.
  EXPECT_THROW(read_uint(parse_strict("4294967296"), 4294967295u), Failure);
  EXPECT_EQ(read_uint(parse_strict("4294967295"), 4294967295u), 4294967295u);
}

TEST(StrictJson, WritesCompactForms) {
  std::string out;
  std::array<std::uint8_t, 4> b{0, 9, 10, 255};
  append_byte_array(out, b);
  append_json_string(out, "a\"\\\n\x01ç");
  EXPECT_EQ(out, "[0,9,10,255]\"a\\\"\\\\\\n\\u0001ç\"");
}
