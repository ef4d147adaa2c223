#pragma once
// Times are UTC. The database keeps microseconds; the text form is RFC 3339 ending in "Z" with
// fractional seconds only when they are not zero, in 3, 6 or 9 digits, the fewest that hold
// the value.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brevant_vops::model {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

Time now();
std::string format_time(std::chrono::sys_time<std::chrono::nanoseconds> t);
// RFC 3339 text with "Z" or a numeric offset; nothing when it does not parse.
std::optional<Time> parse_time(std::string_view text);

// JSON: the text form, or null for an absent time.
nlohmann::json time_json(const std::optional<Time>& t);

}  // namespace brevant_vops::model
