#pragma once
// The live log of a vop: pages of the lines its runs wrote, read after a cursor.
//
// A cursor names the last line a reader was given, (created_at, event_id), and carries the
// SHA-256 of every event id up to it. The runtime inserts late lines and trims old ones at any
// time; a reader whose earlier lines changed is told so (409 LOG_CURSOR_CHANGED) rather than
// silently shown a log with a hole in it.
//
// The workspace's live-log route and the control API's log route answer the same JSON batch,
// written field by field in its declared order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/time.h"
#include "model/uuid.h"
#include "net/response.h"

namespace brevant_vops::db {
class Store;
}
namespace brevant_vops::web {
struct AppState;
}

namespace brevant_vops::ui::log {

// One line of `vop_log_lines`.
struct Line {
  model::Uuid event_id;
  model::Uuid version_id;
  std::string stream;
  std::string message;
  model::Time created_at;

  bool operator==(const Line&) const = default;
};

struct Batch {
  // At most 200, in log order (created_at, then event_id), all after the request's cursor.
  std::vector<Line> lines;
  // Empty while there is no position yet; never null in JSON.
  std::string next_cursor;
  bool has_more = false;
  // "ready", or "waiting" while the log storage does not exist.
  std::string status;
  std::string message;
};

// A decoded cursor; the digest is compared as text, exactly as the client sent it.
struct Cursor {
  model::Time created_at;
  model::Uuid event_id;
  std::string digest;
};

inline constexpr std::size_t page_lines = 200;

// 400 INVALID_REQUEST "The log cursor is invalid. Reload the log." for a text over 512 bytes,
// not base64url without padding, or not a JSON array of a time, a UUID and a string.
Result<Cursor> cursor(std::string_view text);

// The text form of a cursor.
std::string cursor_text(const Cursor& cursor);

// One page after `after` (empty: from the oldest retained line). 404 for a vop that is not live
// in the organisation, then 400 for a bad cursor, 503 LOG_UNAVAILABLE for a failed read, 409
// LOG_CURSOR_CHANGED when the lines up to the cursor are not the ones it was given for.
boost::asio::awaitable<Result<Batch>> read(const db::Store& store, model::Uuid org_id,
                                           model::Uuid vop_id, std::string after);

// `read` on the state's store, as the JSON batch: the control API's answer to a colleague.
boost::asio::awaitable<Result<std::string>> json_page(const web::AppState& state,
                                                      model::Uuid org_id, model::Uuid vop_id,
                                                      std::string after);

// {"lines":[{"event_id":…,"version_id":…,"stream":…,"message":…,"created_at":…}],
//  "next_cursor":…,"has_more":…,"status":…,"message":…}, compact.
std::string to_json(const Batch& batch);

// Status 200: with `fragments`, the htmx reply that appends the lines to the Log pane's list,
// replaces its status line and its poll element, all out of band; otherwise the JSON batch.
net::Response response(model::Uuid vop_id, Batch batch, bool fragments);

// The Log pane's poll element: asks for the page after `cursor` every 2 seconds; the initial
// form (the vop screen's) asks at once as well, the other form replaces itself out of band.
std::string poll(model::Uuid vop_id, std::string_view cursor, bool initial);

}  // namespace brevant_vops::ui::log
