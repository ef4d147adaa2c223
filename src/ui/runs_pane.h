#pragma once
// The Runs pane of the vop screen, the runs as list items, the pages htmx swaps in out of band,
// and one run's log shown in the pane's "run-log" box.
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/time.h"
#include "model/uuid.h"
#include "net/response.h"
#include "ui/runs.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::ui::runs {

// The whole pane; the screen writes it empty and hidden, and its loader asks for page one.
std::string pane_with(std::string_view vop_name, const std::vector<RunView>& runs,
                      std::string_view message, bool has_more, bool hidden);

std::string row_markup(std::string_view vop_name, const RunView& run);

// Status 200: with `fragments`, the list (replaced, or appended to when `appending`), the
// status line and the older-runs button, out of band; otherwise the JSON page.
net::Response response(std::string_view vop_name, const Page& page, bool fragments,
                       bool appending);

struct RunLogLine {
  model::Time created_at;
  std::string stream;
  std::string message;
};

struct RunLog {
  std::vector<RunLogLine> lines;  // at most run_log_lines
  std::string note;
  model::Uuid run;
};

inline constexpr std::size_t run_log_lines = 500;

// The first lines one run of this vop printed. 404 for a run that is not the vop's; 503
// LOG_UNAVAILABLE when the log storage cannot be read; no lines and a note while it does not
// exist.
boost::asio::awaitable<Result<RunLog>> run_log(const db::Store& store, model::Uuid org_id,
                                               model::Uuid vop_id, model::Uuid run_id);

std::string run_log_markup(const RunLog& log);

}  // namespace brevant_vops::ui::runs
