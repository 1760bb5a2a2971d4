/*
 * Exercises the strict JSON reader through tables of texts that must be accepted or refused, then
 * through the values it reads, caller-set limits and very large inputs. A refusal shows only as an
 * empty optional, so the tables compare has_value() and cannot tell one reason for refusal from
 * another.
 */
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace brindamel {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepthAndTrailingText) {
  const struct {
    // Read as a C string, so a case ends at its first NUL byte.
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"a":1,"b":{"a":2}})", true},
      {R"( {"a":[{"x":1},{"x":2}]} )", true},
      {R"("text")", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":1}})", false},
      {R"({"a":{"b":{}},"a":[]})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1,})", false},
      {"{\"a\":\"\xff\"}", false},
      {R"([1e999])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseStrictJson(std::string_view(c.text)).has_value(), c.accepted);
  }
}

TEST(StrictJson, KeepsKeyOrderAndReadsIntegersStrictly) {
  const auto value = parseStrictJson(QStringLiteral(R"({"z":1,"a":[2,{"y":null,"b":true}],"m":"é"})"));
  ASSERT_TRUE(value);
  // "z" stays ahead of "a"; an object that sorted its keys would swap them.
  EXPECT_EQ(toJsonText(*value), QStringLiteral(R"({"z":1,"a":[2,{"y":null,"b":true}],"m":"é"})"));
  EXPECT_EQ(jsonInt64(Json(9223372036854775807LL)), 9223372036854775807LL);
  // One above the largest signed 64-bit value: it must give nothing rather than wrap to a negative
  // number.
  EXPECT_EQ(jsonInt64(Json(9223372036854775808ULL)), std::nullopt);
  EXPECT_EQ(jsonInt64(Json(1.5)), std::nullopt);
  EXPECT_EQ(jsonInt64(Json("1")), std::nullopt);
}

TEST(StrictJson, LimitsBoundDepthKeysAndItems) {
  // The bounds are inclusive: the first case has two nested levels, three keys and two items, and
  // passes. A third level is refused even when that container is empty.
  const JsonLimits small{.maxDepth = 2, .maxKeysPerObject = 3, .maxItemsPerArray = 2};
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"a":{"b":1},"c":[1,2],"d":"x"})", true},
      {R"(7)", true},
      {R"({"a":{"b":{}}})", false},
      {R"([[[]]])", false},
      {R"({"a":1,"b":2,"c":3,"d":4})", false},
      {R"({"a":{"b":1,"c":2,"d":3,"e":4}})", false},
      {R"([1,2,3])", false},
      {R"({"a":[{},{},{}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseStrictJson(std::string_view(c.text), small).has_value(), c.accepted);
  }
  // Without limits the same shapes read.
  EXPECT_TRUE(parseStrictJson(std::string_view(R"({"a":{"b":{"c":[1,2,3,4]}}})")).has_value());
}

// Builds {"k0":0,"k1":1,...}; the entry at repeatAt reuses the key k0, so (3, 2) gives
// {"k0":0,"k1":1,"k0":2}. The default -1 matches no index.
std::string objectOfKeys(int count, int repeatAt = -1) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i == repeatAt ? 0 : i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// Shapes that once took seconds to minutes: each container closed rescanned its parent, and each
// key was compared with every earlier key of its object.
TEST(StrictJson, ReadsLargeInputsWhole) {
  std::string array = "[";
  std::size_t count = 0;
  for (; array.size() < 1024 * 1024; ++count) array += "{},";
  // Overwrites the trailing comma, which the strict reader would refuse.
  array.back() = ']';
  const auto objects = parseStrictJson(std::string_view(array));
  ASSERT_TRUE(objects.has_value());
  EXPECT_EQ(objects->size(), count);

  const auto wide = parseStrictJson(std::string_view(objectOfKeys(100000)));
  ASSERT_TRUE(wide.has_value());
  ASSERT_EQ(wide->size(), 100000u);
  EXPECT_EQ(wide->begin().key(), "k0");
  EXPECT_EQ((*wide)["k99999"], 99999);

  // A repeated key is found wherever it sits, in a narrow or a wide object.
  for (const int count : {2, 8, 9, 100000}) {
    SCOPED_TRACE(count);
    // Repeating k0 in the last entry puts the two equal keys as far apart as possible.
    EXPECT_FALSE(parseStrictJson(std::string_view(objectOfKeys(count, count - 1))).has_value());
    if (count < 100) {
      EXPECT_TRUE(parseStrictJson(std::string_view(objectOfKeys(count))).has_value());
    }
  }
}

}  // namespace
}  // namespace brindamel
