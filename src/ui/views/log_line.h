#pragma once
// One console line as the live log and a run's log both show it, after its opening `<li…>`:
// the time (UTC, to the second), the stream and the message, escaped, closing the item.
#include <string>
#include <string_view>

#include "model/time.h"

namespace brevant_vops::ui::view {

void append_log_line_item(std::string& out, model::Time created_at, std::string_view stream,
                          std::string_view message);

}  // namespace brevant_vops::ui::view
