/*
 * Computes a schedule trigger's next due time, either a fixed number of seconds after `after` or
 * the cron calendar's next occurrence after it.
 */
#include "triggers/schedule/next.h"

#include "triggers/cron/calendar.h"

namespace brevant_vops::triggers::schedule {

Result<model::Time> next(const model::Trigger& trigger, model::Time after) {
  if (trigger.interval_seconds) {
    const auto too_large = ApiError::invalid("The interval is too large.");
    const std::int64_t seconds = *trigger.interval_seconds;
    const auto end = cron::last_representable();
    if (seconds < 0 || after > end) return std::unexpected(too_large);
    // Room is the whole seconds left before the last representable time, truncated by the
    // division, so an interval equal to room still lands at or before that end.
    const std::int64_t room = (end - after).count() / 1'000'000;
    if (seconds > room) return std::unexpected(too_large);
    return after + std::chrono::seconds(seconds);
  }
  if (trigger.cron) {
    BV_TRY(auto calendar, cron::Calendar::parse(*trigger.cron));
    return calendar.next(after);
  }
  // A trigger with neither interval nor cron set yields an internal error, not an invalid-input
  // one.
  return std::unexpected(ApiError::internal());
}

}  // namespace brevant_vops::triggers::schedule
