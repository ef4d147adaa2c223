#pragma once
// The next due time of a schedule trigger, for both kinds of cadence.
#include "error/result.h"
#include "model/time.h"
#include "model/trigger.h"

namespace brevant_vops::triggers::schedule {

// `after` plus the interval exactly (no rounding to the minute), or the calendar's next
// occurrence after `after`. The calendar text is parsed anew on every call.
Result<model::Time> next(const model::Trigger& trigger, model::Time after);

}  // namespace brevant_vops::triggers::schedule
