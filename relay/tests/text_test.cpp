/*
 * Checks the small text parsers on accepted input and on near misses: UTF-8, decimal integers,
 * 64-digit hex ids and query strings. The functions called keep nothing between calls here, so the
 * tests can run in any order.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace brindamel::relay {
namespace {

TEST(RelayText, Utf8AcceptsWellFormedAndRefusesEveryMalformedShape) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii {\"json\":1}", true},
      {"ol\xc3\xa1 \xe2\x82\xac \xf0\x9f\x98\x80", true},      // 2-, 3- and 4-byte forms
      {"\xf4\x8f\xbf\xbf", true},                                // U+10FFFF, the last code point
      {"\xc3", false},                                           // truncated
      {"\xe2\x82", false},                                       // truncated
      {"\xc0\xaf", false},                                       // overlong "/"
      {"\xe0\x80\xaf", false},                                   // overlong, 3 bytes
      {"\xed\xa0\x80", false},                                   // surrogate U+D800
      {"\xf4\x90\x80\x80", false},                               // above U+10FFFF
      {"\x80", false},                                           // lone continuation byte
      {"\xff", false},
      {"abc\xc3(", false},                                       // bad continuation byte
  };
  for (const auto& c : cases) {
    // Prints the bytes in escaped form, as malformed text could not be read in the failure
    // message.
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(RelayText, IntegersAreDigitsOnlyAndFitInt64) {
  EXPECT_EQ(parseNonNegative("0"), 0);
  EXPECT_EQ(parseNonNegative("604800"), 604800);
  // INT64_MAX itself passes; the list below holds the number one above it, which must be refused
  // and not wrap round.
  EXPECT_EQ(parseNonNegative("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1.5", "1e3", "0x10", "9223372036854775808",
                          "99999999999999999999"}) {
    EXPECT_FALSE(parseNonNegative(bad)) << bad;
  }
}

TEST(RelayText, IdsAreExactlySixtyFourLowerHex) {
  const std::string good(64, 'a');
  EXPECT_TRUE(isLowerHex64(good));
  EXPECT_FALSE(isLowerHex64(good.substr(1)));
  EXPECT_FALSE(isLowerHex64(good + "a"));
  // 63 good characters plus one bad keep the length at 64, so only the character can be the cause
  // of refusal.
  EXPECT_FALSE(isLowerHex64(std::string(63, 'a') + "A"));
  EXPECT_FALSE(isLowerHex64(std::string(63, 'a') + "g"));
  EXPECT_FALSE(isLowerHex64(std::string(63, 'a') + "%"));
}

TEST(RelayText, QueryRefusesRepeatedKeys) {
  // The empty piece between the two ampersands is skipped. A key without "=" is present with an
  // empty value, unlike a missing key, which gives no value.
  const auto q = Query::parse("pub=ab&ts=12&&sig=cd&flag");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->get("ts"), "12");
  EXPECT_EQ(q->get("flag"), "");
  EXPECT_FALSE(q->get("missing"));
  // Two values for one key could let two checks read different ones.
  EXPECT_FALSE(Query::parse("ts=1&ts=2"));
}

}  // namespace
}  // namespace brindamel::relay
