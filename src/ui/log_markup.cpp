/*
 * Builds the Log pane's htmx markup. `poll` makes the hidden element that fetches the page after a
 * cursor. `response` sends a batch either as JSON or as out-of-band fragments: it appends the
 * lines, replaces the status note, and replaces the poll element with one that carries the batch's
 * next cursor, so each reply sets up the next fetch from where it ended.
 */
#include <utility>

#include "ui/log.h"
#include "ui/views/html.h"
#include "ui/views/log_line.h"

namespace brevant_vops::ui::log {

std::string poll(model::Uuid vop_id, std::string_view cursor, bool initial) {
  std::string out = "<div id=\"log-poll\"";
  std::string target = "/v1/vops/" + vop_id.str() + "/log?after=";
  target.append(cursor);
  html::attr(out, "hx-get", target);
  html::attr(out, "hx-trigger", initial ? "load, every 2s" : "every 2s");
  // A newer poll replaces a request still in flight within the pane. With swap "none", only the
  // reply's out-of-band parts change the page.
  out += " hx-sync=\"closest #log-pane:replace\" hx-swap=\"none\"";
  // Only the repeated form replaces the existing #log-poll whole, which is how its cursor
  // advances.
  if (!initial) out += " hx-swap-oob=\"outerHTML\"";
  out += " aria-hidden=\"true\"></div>";
  return out;
}

net::Response response(model::Uuid vop_id, Batch batch, bool fragments) {
  net::Response reply;
  reply.status = 200;
  if (!fragments) {
    reply.set_header("content-type", "application/json");
    reply.body = to_json(batch);
    return reply;
  }
  // Lines are appended in batch order to the end of the list, which keeps the list in log order.
  std::string out = "<ol id=\"log-lines\" hx-swap-oob=\"beforeend\">";
  for (const Line& line : batch.lines) {
    out += "<li";
    html::attr(out, "data-log-id", line.event_id.str());
    out += '>';
    view::append_log_line_item(out, line.created_at, line.stream, line.message);
  }
  out += "</ol><p id=\"log-status\" class=\"pane-note\" role=\"status\" "
         "hx-swap-oob=\"outerHTML\">";
  html::append_escaped(out, batch.message);
  out += "</p>";
  // An empty next_cursor yields "after=", which asks again from the oldest retained line.
  out += poll(vop_id, batch.next_cursor, false);
  reply.set_header("content-type", "text/html; charset=utf-8");
  reply.body = std::move(out);
  return reply;
}

}  // namespace brevant_vops::ui::log
