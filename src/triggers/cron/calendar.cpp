/*
 * Parses a five-field cron text into one flag set per day field and a sorted list of minutes of
 * the day, then answers date matches, the next occurrence and the shortest gap between
 * occurrences. Parsing splits on Unicode white space, reads each field through field() with that
 * field's bounds, and folds weekday 7 into 0. Both next and minimum_seconds scan day by day over
 * at most one 146097-day Gregorian cycle, because dates and weekdays repeat after it; a calendar
 * that matches no day in one cycle matches no day ever. Each failure is the single INVALID_CRON
 * refusal.
 */
#include "triggers/cron/calendar.h"

#include <limits>
#include <optional>
#include <string>

#include <date/date.h>

namespace brevant_vops::triggers::cron {

namespace {

using date::sys_days;

// Texts longer than this are refused before any splitting.
constexpr std::size_t max_text_bytes = 256;
// The days of one Gregorian cycle; weekdays repeat with it too.
constexpr int cycle_days = 146097;
constexpr std::int64_t cycle_minutes = std::int64_t{cycle_days} * 1440;

// The byte length of the Unicode white space character starting at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Reads past the end as 0, so a cut-off multi-byte sequence at the end does not count as white
  // space.
  auto at = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned c = at(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (at(i + 1) == 0x85 || at(i + 1) == 0xa0)) return 2;
  if (c == 0xe1 && at(i + 1) == 0x9a && at(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(i + 1) == 0x80) {
    const unsigned d = at(i + 2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && at(i + 1) == 0x81 && at(i + 2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// Runs of white space, including leading and trailing ones, separate fields, and no field is ever
// empty, so parse may read front().
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto n = space_at(text, i)) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && space_at(text, i) == 0) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// One or more ASCII digits after an optional single '+'; unsigned 64-bit.
std::optional<std::uint64_t> number(std::string_view text) {
  // A lone "+" leaves nothing and is refused; "+5" reads as 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses any value that would overflow 64 bits instead of letting it wrap.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// The final microsecond of 9999-12-31; next stops its search past that day.
model::Time last_representable() {
  return model::Time(sys_days(date::year(9999) / 12 / 31)) + std::chrono::hours(24) -
         std::chrono::microseconds(1);
}

ApiError invalid_cron() {
  return ApiError(400, "INVALID_CRON",
                  "Use five numeric UTC cron fields with *, lists, ranges or positive steps and "
                  "at least one calendar occurrence.");
}

Result<std::vector<bool>> field(std::string_view text, std::uint64_t lowest,
                                std::uint64_t highest) {
  std::vector<bool> set(highest + 1, false);
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto item = text.substr(start, comma == std::string_view::npos ? text.npos
                                                                         : comma - start);
    std::string_view range = item;
    std::optional<std::uint64_t> step;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      step = number(item.substr(slash + 1));
      if (!step || *step == 0 || *step > highest + 1) return std::unexpected(invalid_cron());
    }
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (range == "*") {
      first = lowest;
      last = highest;
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      auto a = number(range.substr(0, dash));
      auto b = number(range.substr(dash + 1));
      if (!a || !b) return std::unexpected(invalid_cron());
      first = *a;
      last = *b;
    } else {
      auto a = number(range);
      if (!a) return std::unexpected(invalid_cron());
      first = *a;
      last = step ? highest : first;
    }
    if (last < first || first < lowest || last > highest) return std::unexpected(invalid_cron());
    const std::uint64_t by = step.value_or(1);
    for (std::uint64_t v = first; v <= last; v += by) set[v] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

Result<Calendar> Calendar::parse(std::string_view text) {
  if (text.size() > max_text_bytes) return std::unexpected(invalid_cron());
  const auto fields = split_fields(text);
  if (fields.size() != 5) return std::unexpected(invalid_cron());
  BV_TRY(auto minute, field(fields[0], 0, 59));
  BV_TRY(auto hour, field(fields[1], 0, 23));
  BV_TRY(auto day, field(fields[2], 1, 31));
  BV_TRY(auto month, field(fields[3], 1, 12));
  BV_TRY(auto weekday, field(fields[4], 0, 7));
  Calendar out;
  // Weekday 0 and weekday 7 both mean Sunday in c_encoding, which matches reads and which never
  // yields 7.
  if (weekday[7]) weekday[0] = true;
  for (int m = 0; m < 1440; ++m)
    if (hour[m / 60] && minute[m % 60]) out.minutes_.push_back(m);
  for (std::size_t i = 0; i < out.days_of_month_.size(); ++i) out.days_of_month_[i] = day[i];
  for (std::size_t i = 0; i < out.months_.size(); ++i) out.months_[i] = month[i];
  for (std::size_t i = 0; i < out.days_of_week_.size(); ++i) out.days_of_week_[i] = weekday[i];
  out.day_of_month_star_ = fields[2].front() == '*';
  out.day_of_week_star_ = fields[4].front() == '*';
  return out;
}

bool Calendar::matches(sys_days date) const {
  const date::year_month_day ymd(date);
  if (!months_[static_cast<unsigned>(ymd.month())]) return false;
  const bool d = days_of_month_[static_cast<unsigned>(ymd.day())];
  const bool w = days_of_week_[date::weekday(date).c_encoding()];
  // If either day field is a star, both must match; if both are restricted, either one is enough.
  // "0 0 1 * 1" fires on the first of each month and on every Monday.
  if (day_of_month_star_ || day_of_week_star_) return d && w;
  return d || w;
}

Result<model::Time> Calendar::next(model::Time after) const {
  // Seconds are dropped from the minute of the day, so an `after` of 10:15:30 skips 10:15 and the
  // search starts at 10:16.
  const auto day = std::chrono::floor<date::days>(after);
  const auto minute =
      static_cast<int>(std::chrono::floor<std::chrono::minutes>(after - day).count());
  const auto last_day = std::chrono::floor<date::days>(last_representable());
  // k runs up to cycle_days inclusive, so a calendar with one match per cycle is still found when
  // today's match has already passed.
  for (int k = 0; k <= cycle_days; ++k) {
    const sys_days d = day + date::days(k);
    if (d > last_day) break;
    if (!matches(d)) continue;
    for (int m : minutes_) {
      if (k == 0 && m <= minute) continue;
      return model::Time(d) + std::chrono::minutes(m);
    }
  }
  // Reached when no day within one cycle matches, or when the search passes last_representable.
  return std::unexpected(invalid_cron());
}

Result<std::int64_t> Calendar::minimum_seconds() const {
  if (minutes_.empty()) return std::unexpected(invalid_cron());
  const std::int64_t first = minutes_.front();
  const std::int64_t last = minutes_.back();
  std::optional<std::int64_t> best;
  auto compete = [&](std::int64_t gap) {
    if (!best || gap < *best) best = gap;
  };
  // Gaps within one day are the differences between consecutive minutes_ entries.
  for (std::size_t i = 1; i < minutes_.size(); ++i) compete(minutes_[i] - minutes_[i - 1]);
  // Any start date works because matches repeats every cycle, and k covers exactly one cycle.
  const sys_days start = sys_days(date::year(2000) / 1 / 1);
  std::optional<std::int64_t> first_occurrence;
  std::optional<std::int64_t> last_occurrence;
  for (int k = 0; k < cycle_days; ++k) {
    if (!matches(start + date::days(k))) continue;
    const std::int64_t base = std::int64_t{k} * 1440;
    // Across days, the gap runs from the previous matching day's last minute to this day's first
    // minute; for "0 9 * * 1" each Monday comes 7 days after the last, a gap of 10080 minutes.
    if (last_occurrence) compete(base + first - *last_occurrence);
    if (!first_occurrence) first_occurrence = base + first;
    last_occurrence = base + last;
  }
  if (!first_occurrence) return std::unexpected(invalid_cron());
  // The wrap from the cycle's last occurrence to the first occurrence of the next cycle closes the
  // ring. The minutes are then turned into seconds: 10080 minutes gives 604800.
  compete(*first_occurrence + cycle_minutes - *last_occurrence);
  return *best * 60;
}

}  // namespace brevant_vops::triggers::cron
