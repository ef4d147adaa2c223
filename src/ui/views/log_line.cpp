/*
 * Appends the body of an item whose opening `<li>` the caller has already written: a time with a
 * full datetime attribute and "%H:%M:%S" UTC text, then the escaped stream and message, then the
 * closing `</li>`.
 */
#include "ui/views/log_line.h"

#include "ui/views/html.h"
#include "ui/views/time_text.h"

namespace brevant_vops::ui::view {

void append_log_line_item(std::string& out, model::Time created_at, std::string_view stream,
                          std::string_view message) {
  out += "<time";
  html::attr(out, "datetime", datetime_attr(created_at));
  out += '>';
  out += utc_text(created_at, "%H:%M:%S");
  out += "</time><span class=\"log-stream\">";
  html::append_escaped(out, stream);
  // The message sits in a pre element, so its spacing and line breaks are kept.
  out += "</span><pre>";
  html::append_escaped(out, message);
  out += "</pre></li>";
}

}  // namespace brevant_vops::ui::view
