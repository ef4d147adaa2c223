#include "model/time.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#pragma GCC diagnostic pop
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sstream>

namespace brevant_vops::model {

Time now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

std::string format_time(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  auto seconds_of_day = floor<seconds>(t - day);
  auto nanos = (t - day - seconds_of_day).count();
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> hms{seconds_of_day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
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

std::optional<Time> parse_time(std::string_view text) {
  std::istringstream in{std::string(text)};
  date::sys_time<std::chrono::microseconds> tp;
  std::string rest;
  if (text.ends_with('Z') || text.ends_with('z')) {
    in >> date::parse("%Y-%m-%dT%H:%M:%S", tp);
    if (in.fail()) return std::nullopt;
    char z = 0;
    in >> z;
    if ((z != 'Z' && z != 'z') || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return tp;
  }
  std::chrono::minutes offset{};
  in >> date::parse("%Y-%m-%dT%H:%M:%S%Ez", tp, offset);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return tp;
}

nlohmann::json time_json(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return format_time(*t);
}

}  // namespace brevant_vops::model
