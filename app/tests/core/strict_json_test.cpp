#include "core/strict_json.h"

#include <gtest/gtest.h>

namespace brindamel {
namespace {

TEST(StrictJson, RefusesRepeatedKeysAtAnyDepthAndTrailingText) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"a":1,"b":{"a":2}})", true},
      {R"( {"a":[{"x":1},{"x":2}]} )", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":{"b":1,"b":1}})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1,})", false},
      {"{\"a\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseStrictJson(std::string_view(c.text)).has_value(), c.accepted);
  }
}

TEST(StrictJson, KeepsKeyOrderAndReadsIntegersStrictly) {
  const auto value = parseStrictJson(QStringLiteral(R"({"z":1,"a":2,"m":"é"})"));
  ASSERT_TRUE(value);
  EXPECT_EQ(toJsonText(*value), QStringLiteral(R"({"z":1,"a":2,"m":"é"})"));
  EXPECT_EQ(jsonInt64(Json(9223372036854775807LL)), 9223372036854775807LL);
  EXPECT_EQ(jsonInt64(Json(9223372036854775808ULL)), std::nullopt);
  EXPECT_EQ(jsonInt64(Json(1.5)), std::nullopt);
  EXPECT_EQ(jsonInt64(Json("1")), std::nullopt);
}

}  // namespace
}  // namespace brindamel
