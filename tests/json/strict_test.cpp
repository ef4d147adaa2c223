/*
 * Tests parse_strict, which accepts one JSON value with JSON whitespace around it and refuses the
 * rest. It also checks parse_lenient, which keeps the last of a repeated name, as_int64, which
 * takes only integer literals in range, and write.
 */
#include <gtest/gtest.h>

#include "json/strict.h"

namespace brevant_vops::json {
namespace {
namespace BV_FILE_SCOPE {

TEST(StrictJsonTest, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Duplicates are refused within one object even when nested or null. Equal names in separate
  // objects of an array are fine. A byte-order mark, invalid UTF-8, a vertical tab or a comment is
  // refused.
  const Case cases[] = {
      {R"({"a":1})", true},
      {"  {\"a\":1} \t\r\n", true},
      {R"([1,2,{"b":null}])", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":null,"a":null})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":1}])", true},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":1}x)", false},
      {"", false},
      {"\xEF\xBB\xBF{}", false},
      {"\"\xFF\"", false},
      {"{\"a\":1}\x0B", false},
      {"// c\n{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strict(c.text).has_value(), c.accepted) << c.text;
  }
}

TEST(StrictJsonTest, LenientKeepsTheLastDuplicate) {
  auto v = parse_lenient(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"], 2);
}

TEST(StrictJsonTest, Int64) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  // 1.0, 1e3 and a quoted "1" parse as JSON but give no int64, and neither does one past
  // INT64_MAX.
  const Case cases[] = {
      {"5", 5},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(as_int64(*v), c.value) << c.text;
  }
}

TEST(StrictJsonTest, WritesUtf8AndNeverThrowsOnBadBytes) {
  EXPECT_EQ(write(Value("\xE2\x80\x94")), "\"\xE2\x80\x94\"");
  EXPECT_NO_THROW(write(Value(std::string("bad \xFF byte"))));
  // A Value writes object keys sorted. The Ordered type below keeps insertion order.
  EXPECT_EQ(write(Value{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
  Ordered ordered;
  ordered["b"] = 1;
  ordered["a"] = 2;
  EXPECT_EQ(write(ordered), R"({"b":1,"a":2})");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::json
