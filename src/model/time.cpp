/*
 * Reads and writes UTC timestamps as RFC 3339 text. now truncates the system clock to
 * microseconds, format_time writes the shortest of three fixed fraction widths, parse_time accepts
 * any offset and returns the UTC instant, and time_json writes an absent time as JSON null.
 */
#include "model/time.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#pragma GCC diagnostic pop
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace brevant_vops::model {

Time now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::string format_time(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  auto seconds_of_day = floor<seconds>(t - day);
  // Flooring to days keeps the time of day non-negative even before 1970, so the fraction always
  // lies between 0 and 999,999,999 nanoseconds.
  auto nanos = (t - day - seconds_of_day).count();
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> hms{seconds_of_day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // The fraction uses three, six or nine digits, the fewest that keep its value: 500 ms past the
    // second ends in .500, 120 µs ends in .000120, and a zero fraction is left out.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out.push_back('Z');
  return out;
}

// RFC 3339 date-time, read by hand: the date library's parser takes one-digit fields and at most
// as many fraction digits as the target keeps, where RFC 3339 fixes two-digit fields, allows any
// number of fraction digits and a lower-case "t" or "z". Digits past the microsecond are dropped.
std::optional<Time> parse_time(std::string_view text) {
  std::size_t at = 0;
  // Takes exactly the given number of ASCII digits and advances only on success, because every
  // field has a fixed width and a one-digit month fails.
  auto number = [&](std::size_t digits) -> std::optional<int> {
    if (at + digits > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += digits;
    return value;
  };
  auto literal = [&](std::string_view one_of) {
    if (at >= text.size() || one_of.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };

  const auto year = number(4);
  if (!year || !literal("-")) return std::nullopt;
  const auto month = number(2);
  if (!month || !literal("-")) return std::nullopt;
  const auto day = number(2);
  if (!day || !literal("Tt")) return std::nullopt;
  const auto hour = number(2);
  if (!hour || !literal(":")) return std::nullopt;
  const auto minute = number(2);
  if (!minute || !literal(":")) return std::nullopt;
  const auto second = number(2);
  if (!second) return std::nullopt;

  std::int64_t micros = 0;
  if (literal(".")) {
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Only the first six fraction digits count, and later ones are dropped without rounding;
      // ".5" is padded to 500000 microseconds.
      if (digits < 6) micros = micros * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }

  std::chrono::minutes offset{0};
  if (!literal("Zz")) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at++] == '-' ? -1 : 1;
    const auto hours = number(2);
    if (!hours || !literal(":")) return std::nullopt;
    const auto minutes = number(2);
    // Offsets up to 23:59 in either direction are accepted. "-05:00" gives -300 minutes, which is
    // subtracted, so 10:00-05:00 becomes 15:00 UTC.
    if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    offset = std::chrono::minutes(sign * (*hours * 60 + *minutes));
  }
  if (at != text.size()) return std::nullopt;

  // The ok check that follows rejects month 13 and any day number past the length of its month,
  // with leap years taken into account.
  const date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                                 date::day(static_cast<unsigned>(*day))};
  // A leap second (60) is allowed, as RFC 3339 allows it, and counts into the next minute.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return Time(date::sys_days(ymd)) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + std::chrono::microseconds(micros) - offset;
}

nlohmann::json time_json(const std::optional<Time>& t) {
  // An absent time becomes null, the same form columns_json uses for an empty optional.
  if (!t) return nullptr;
  return format_time(*t);
}

}  // namespace brevant_vops::model
