#pragma once
// The five-field UTC calendar of schedule triggers: minute, hour, day of month, month, day of
// week, numbers only. No time zones, no daylight saving; occurrences fall on whole minutes.
// Every operation is a pure function of its arguments.
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "error/result.h"
#include "model/time.h"

namespace brevant_vops::triggers::cron {

// The last instant the calendar and the interval schedules can reach; far beyond any 400-year
// search from the present.
model::Time last_representable();

// 400 INVALID_CRON: the one refusal of every calendar failure.
ApiError invalid_cron();

// One field's set: flag v is set when v is in the field. Has highest + 1 flags.
Result<std::vector<bool>> field(std::string_view text, std::uint64_t lowest,
                                std::uint64_t highest);

class Calendar {
 public:
  static Result<Calendar> parse(std::string_view text);

  // Whether the calendar fires on this UTC date (minutes not considered).
  bool matches(date::sys_days date) const;
  // The first occurrence strictly after the minute containing `after`.
  Result<model::Time> next(model::Time after) const;
  // The smallest gap in seconds between two consecutive occurrences over a whole cycle.
  Result<std::int64_t> minimum_seconds() const;

  const std::vector<int>& minutes_of_day() const { return minutes_; }

 private:
  std::vector<int> minutes_;
  std::array<bool, 32> days_of_month_{};
  std::array<bool, 13> months_{};
  std::array<bool, 8> days_of_week_{};
  bool day_of_month_star_ = false;
  bool day_of_week_star_ = false;
};

}  // namespace brevant_vops::triggers::cron
