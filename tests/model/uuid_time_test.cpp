/*
 * Covers Uuid::parse, Uuid::v4 and the RFC 3339 pair format_time and parse_time. Each successful
 * parse is checked through str() or format_time, so the tests fix the canonical output as well as
 * what is accepted: lowercase hyphenated ids, and UTC times ending in Z with the fewest fraction
 * digits in groups of three.
 */
#include <gtest/gtest.h>

#include "model/time.h"
#include "model/uuid.h"

namespace brevant_vops::model {
namespace {
namespace BV_FILE_SCOPE {

TEST(UuidTest, FourTextForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* accepted[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (auto text : accepted) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->str(), canonical) << text;
  }
  // Refused: braces around the 32-digit form, an upper-case URN prefix, underscores or misplaced
  // hyphens, a short id and a non-hex digit.
  const char* refused[] = {
      "", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1_426f_9247_bb680e5fe0c8",
      "{67e5504410b1426f9247bb680e5fe0c8}", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e5-5044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (auto text : refused) EXPECT_FALSE(Uuid::parse(text)) << text;
  EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(UuidTest, RandomIsVersion4) {
  auto a = Uuid::v4();
  // Two random ids should differ.
  EXPECT_NE(a, Uuid::v4());
  // Index 14 is the version digit in the canonical hyphenated text.
  EXPECT_EQ(a.str()[14], '4');
}

TEST(TimeTest, FewestFractionDigits) {
  using namespace std::chrono;
  auto base = sys_days{2026y / 12 / 13} + 14h + 2min + 9s;
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  // Fractions are padded to 3, 6 or 9 digits, the fewest that hold them exactly: 1us needs six,
  // ".000001".
  const Case cases[] = {
      {0ns, "2026-12-13T14:02:09Z"},
      {500ms, "2026-12-13T14:02:09.500Z"},
      {123456us, "2026-12-13T14:02:09.123456Z"},
      {123456789ns, "2026-12-13T14:02:09.123456789Z"},
      {1us, "2026-12-13T14:02:09.000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time(base + c.fraction), c.text);
}

TEST(TimeTest, ParsesRfc3339AndNothingElse) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: refused
  };
  // Lowercase t and z are accepted; an offset is removed to reach UTC (-02:30 turns 00:30 into
  // 03:00); a leap second 60 rolls over into the next day; February 29 exists only in leap years;
  // offsets need a colon and minutes; hour 24, minute 60 and offset 24:00 are refused.
  const Case cases[] = {
      {"2026-12-13T14:02:09Z", "2026-12-13T14:02:09Z"},
      {"2026-12-13T14:02:09.5Z", "2026-12-13T14:02:09.500Z"},
      {"2026-12-13t14:02:09.123456z", "2026-12-13T14:02:09.123456Z"},
      // Digits past the microsecond are dropped, not refused.
      {"2026-12-13T14:02:09.1234567Z", "2026-12-13T14:02:09.123456Z"},
      {"2026-12-13T14:02:09.123456789Z", "2026-12-13T14:02:09.123456Z"},
      {"2026-12-13T15:02:09+01:00", "2026-12-13T14:02:09Z"},
      {"2026-12-13T00:30:00-02:30", "2026-12-13T03:00:00Z"},
      {"2026-12-31T23:59:60Z", "2027-01-01T00:00:00Z"},
      {"2028-02-29T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"yesterday", nullptr},
      {"", nullptr},
      {"2026-9-14T03:04:00Z", nullptr},
      {"2026-09-14 03:04:00Z", nullptr},
      {"2026-09-14T03:04Z", nullptr},
      {"2026-09-14T03:04:00", nullptr},
      {"2026-09-14T03:04:00.Z", nullptr},
      {"2026-09-14T03:04:00+0100", nullptr},
      {"2026-09-14T03:04:00+01", nullptr},
      {"2026-09-14T03:04:00Z ", nullptr},
      {"2026-02-29T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-09-14T24:00:00Z", nullptr},
      {"2026-09-14T03:60:00Z", nullptr},
      {"2026-09-14T03:04:00+24:00", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_time(c.text);
    if (!c.utc) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(format_time(*t), c.utc) << c.text;
  }
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::model
