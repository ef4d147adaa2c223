#pragma once
// Times as workspace markup writes them: the `datetime` attribute in RFC 3339 with the offset
// "+00:00", and the shown text in UTC.
#include <string>
#include <string_view>

#include "model/time.h"

namespace brevant_vops::ui::view {

// e.g. "2026-09-14T03:00:00.250+00:00"; a fraction only when it is not zero.
std::string datetime_attr(model::Time t);

// The instant in UTC, to whole seconds, in a strftime-style format ("%d %b %Y · %H:%M UTC").
std::string utc_text(model::Time t, std::string_view format);

}  // namespace brevant_vops::ui::view
