// The five-field UTC calendar: what parses, when it next fires, its smallest gap, and the next
// due time of both kinds of schedule.
#include <string>

#include <gtest/gtest.h>

#include "model/trigger.h"
#include "triggers/cron/calendar.h"
#include "triggers/schedule/next.h"

namespace brevant_vops::triggers {
namespace {
namespace BV_FILE_SCOPE {

using cron::Calendar;

model::Time at(const std::string& text) { return *model::parse_time(text); }

const std::string refusal =
    "400 INVALID_CRON Use five numeric UTC cron fields with *, lists, ranges or positive steps "
    "and at least one calendar occurrence.";

std::string brief(const ApiError& e) {
  return std::to_string(e.status) + " " + e.body.code + " " + e.body.message +
         (e.body.details == nlohmann::json::object() ? "" : " details");
}

// The next occurrence, as text, or the refusal.
std::string next_of(const std::string& expression, const std::string& after) {
  auto calendar = Calendar::parse(expression);
  if (!calendar) return brief(calendar.error());
  auto next = calendar->next(at(after));
  if (!next) return brief(next.error());
  return model::format_time(*next);
}

TEST(CalendarTest, NextOccurrences) {
  struct Case {
    std::string expression, after, expected;
  };
  const std::vector<Case> cases = {
      // strictly after the minute that contains `after`
      {"* * * * *", "2026-03-01T10:00:30Z", "2026-03-01T10:01:00Z"},
      {"* * * * *", "2026-03-01T10:00:00Z", "2026-03-01T10:01:00Z"},
      {"0 0 * * *", "2026-12-31T23:59:00Z", "2027-01-01T00:00:00Z"},
      // steps, including the largest one and a step from a single value
      {"*/60 * * * *", "2026-03-01T10:00:00Z", "2026-03-01T11:00:00Z"},
      {"5/15 * * * *", "2026-03-01T10:06:00Z", "2026-03-01T10:20:00Z"},
      {"5/15 * * * *", "2026-03-01T10:50:00Z", "2026-03-01T11:05:00Z"},
      // lists, ranges, leading zeros and '+'
      {"10,40 8-9 * * *", "2026-03-01T09:40:00Z", "2026-03-02T08:10:00Z"},
      {"+5 * * * *", "2026-03-01T10:00:00Z", "2026-03-01T10:05:00Z"},
      {"05 * * * *", "2026-03-01T10:00:00Z", "2026-03-01T10:05:00Z"},
      // 7 is Sunday as 0 is; 2026-03-01 is a Sunday
      {"0 12 * * 7", "2026-02-27T00:00:00Z", "2026-03-01T12:00:00Z"},
      {"0 12 * * 0", "2026-02-27T00:00:00Z", "2026-03-01T12:00:00Z"},
      // neither day field starts with '*': day of month OR weekday
      {"0 0 13 * 5", "2026-03-01T00:00:00Z", "2026-03-06T00:00:00Z"},
      {"0 0 13 * 5", "2026-03-07T00:00:00Z", "2026-03-13T00:00:00Z"},
      {"0 0 1-31 * 1", "2026-03-03T00:00:00Z", "2026-03-04T00:00:00Z"},
      // a '*' first in either field: both must hold
      {"0 0 * * 1", "2026-03-03T00:00:00Z", "2026-03-09T00:00:00Z"},
      {"0 0 */2 * 5", "2026-03-01T00:00:00Z", "2026-03-13T00:00:00Z"},
      // leap days, and the walk past years without one
      {"0 0 29 2 *", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 29 2 1", "2026-03-01T00:00:00Z", "2027-02-01T00:00:00Z"},
      {"0 0 29 2 * ", "2096-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
      // fields apart by tabs and several blanks
      {"\t0  12\t* *   *\n", "2026-03-01T00:00:00Z", "2026-03-01T12:00:00Z"},
      // valid fields that name no real day
      {"0 0 30 2 *", "2026-03-01T00:00:00Z", refusal},
      {"0 0 31 4 *", "2026-03-01T00:00:00Z", refusal},
      // near the end of the representable dates
      {"0 0 1 1 *", "9999-06-01T00:00:00Z", refusal},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_of(c.expression, c.after), c.expected)
        << "expression \"" << c.expression << "\" after " << c.after;
}

TEST(CalendarTest, RefusedExpressions) {
  const std::vector<std::string> refused = {
      "-5 * * * *",  "1,,2 * * * *", "1, * * * *",  ",1 * * * *",  "1-2-3 * * * *",
      "1/2/3 * * * *", "*-5 * * * *", "1- * * * *",  "0 0 * JAN *", "0 0 * * MON",
      "@daily",      "* * * *",      "* * * * * *", "*/61 * * * *", "*/0 * * * *",
      "60 * * * *",  "* 24 * * *",   "* * 0 * *",   "* * 32 * *",  "* * * 13 *",
      "* * * * 8",   "5-1 * * * *",  "++5 * * * *", "? * * * *",   "L * * * *",
      "18446744073709551616 * * * *", "",             "0 0 1 */14 *", "* * * * 0-8"};
  for (const auto& text : refused) {
    auto calendar = Calendar::parse(text);
    ASSERT_FALSE(calendar) << "accepted \"" << text << "\"";
    EXPECT_EQ(brief(calendar.error()), refusal) << text;
  }
  // The step may equal highest + 1, never more.
  EXPECT_TRUE(Calendar::parse("0 0 */32 */13 */8"));
}

TEST(CalendarTest, TextLengthBoundCountsBytes) {
  std::string fields = "* * * * *";
  std::string at_bound = fields + std::string(256 - fields.size(), ' ');
  EXPECT_TRUE(Calendar::parse(at_bound));
  EXPECT_FALSE(Calendar::parse(at_bound + " "));
}

TEST(CalendarTest, MinimumSeconds) {
  struct Case {
    std::string expression;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {"* * * * *", 60},
      {"*/15 * * * *", 900},
      {"0,30 8-9 * * *", 1800},
      {"0 9 * * 1-5", 86400},
      {"0 0 1 1 *", 365 * 86400},
      {"0 0 29 2 *", 1461 * 86400},
      {"0 0 * * 1", 7 * 86400},
      {"59 23 31 12 *", 365 * 86400},
  };
  for (const auto& c : cases) {
    auto calendar = Calendar::parse(c.expression);
    ASSERT_TRUE(calendar) << c.expression;
    auto seconds = calendar->minimum_seconds();
    ASSERT_TRUE(seconds) << c.expression;
    EXPECT_EQ(*seconds, c.seconds) << c.expression;
  }
  auto never = Calendar::parse("0 0 30 2 *");
  ASSERT_TRUE(never);
  ASSERT_FALSE(never->minimum_seconds());
  EXPECT_EQ(brief(never->minimum_seconds().error()), refusal);
}

TEST(CalendarTest, WhitespaceOfUnicodeSeparatesFields) {
  // U+00A0 and U+3000 are white space; U+200B (zero width space) is not.
  EXPECT_TRUE(Calendar::parse("0\xc2\xa0" "0 * *\xe3\x80\x80*"));
  EXPECT_FALSE(Calendar::parse("0\xe2\x80\x8b" "0 * * *"));
}

TEST(ScheduleNextTest, IntervalAndCalendarCadences) {
  model::Trigger interval;
  interval.interval_seconds = 3600;
  auto due = schedule::next(interval, at("2026-03-01T10:00:30.5Z"));
  ASSERT_TRUE(due);
  EXPECT_EQ(model::format_time(*due), "2026-03-01T11:00:30.500Z");

  interval.interval_seconds = std::numeric_limits<std::int64_t>::max();
  auto huge = schedule::next(interval, at("2026-03-01T10:00:00Z"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(brief(huge.error()), "400 INVALID_REQUEST The interval is too large.");

  model::Trigger calendar;
  calendar.cron = "*/15 * * * *";
  auto next = schedule::next(calendar, at("2026-03-01T10:14:59Z"));
  ASSERT_TRUE(next);
  EXPECT_EQ(model::format_time(*next), "2026-03-01T10:15:00Z");

  calendar.cron = "bad";
  ASSERT_FALSE(schedule::next(calendar, at("2026-03-01T10:00:00Z")));
  EXPECT_EQ(brief(schedule::next(calendar, at("2026-03-01T10:00:00Z")).error()), refusal);

  model::Trigger neither;
  auto internal = schedule::next(neither, at("2026-03-01T10:00:00Z"));
  ASSERT_FALSE(internal);
  EXPECT_EQ(brief(internal.error()),
            "500 INTERNAL_ERROR The service could not complete this operation.");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::triggers
