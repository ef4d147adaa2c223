/*
 * Formats `model::Time` for markup: `datetime_attr` turns the trailing Z into "+00:00", and
 * `utc_text` drops sub-second parts before formatting with the date library.
 */
#include "ui/views/time_text.h"

#include <chrono>

#include <date/date.h>

namespace brevant_vops::ui::view {

std::string datetime_attr(model::Time t) {
  std::string text = model::format_time(t);
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

std::string utc_text(model::Time t, std::string_view format) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  return date::format(std::string(format), date::sys_seconds(seconds.time_since_epoch()));
}

}  // namespace brevant_vops::ui::view
