// One run's log, read for the Runs pane's "run-log" box.
#include <fmt/format.h>

#include "db/store.h"
#include "log/log.h"
#include "log/targets.h"
#include "ui/runs_pane.h"

namespace brevant_vops::ui::runs {

namespace {

// Matching on org, vop and run together means a run id from another vop or organisation reads as
// missing.
constexpr std::string_view kRunLogRunOfVop =
    "SELECT id FROM trigger_runs WHERE org_id=$1 AND vop_id=$2 AND id=$3";
constexpr std::string_view kRunLogLines =
    "SELECT created_at,stream,message FROM vop_log_lines WHERE org_id=$1 AND vop_id=$2 AND "
    "run_id=$3 ORDER BY created_at,event_id LIMIT $4";
// The view exists only where the runtime's log table does.
constexpr std::string_view kRunLogUndefinedTable = "42P01";

// Column names must match the select list in kRunLogLines.
RunLogLine run_log_line(const db::Row& row) {
  return RunLogLine{row.get<model::Time>("created_at"), row.get<std::string>("stream"),
                    row.get<std::string>("message")};
}

}  // namespace

// Lines come back oldest first, with event_id settling ties on the same timestamp. At most
// run_log_lines are kept, and the note says which of three cases applied.
boost::asio::awaitable<Result<RunLog>> run_log(const db::Store& store, model::Uuid org_id,
                                               model::Uuid vop_id, model::Uuid run_id) {
  db::Pool pool = store.pool();
  BV_CO_TRY(auto run, co_await pool.query_opt(kRunLogRunOfVop, org_id, vop_id, run_id));
  // The ownership check runs before any log read, so an unknown run gives 404 even when the log
  // storage is unreadable.
  if (!run) co_return std::unexpected(ApiError::missing());

  RunLog log;
  log.run = run_id;
  // One row beyond the cap is requested so an overflow can be detected without a count query. With
  // a cap of N, N+1 rows are asked for; getting all N+1 means some lines were left out.
  const auto fetch = static_cast<std::int64_t>(run_log_lines + 1);
  auto rows = co_await pool.query(kRunLogLines, org_id, vop_id, run_id, fetch);
  if (!rows) {
    // A missing log table is not an error: the reply is an empty log with an explanatory note.
    if (rows.error().is(kRunLogUndefinedTable)) {
      log.note = "No log yet. Runtime log storage arrives with ITEM-2c.";
      co_return log;
    }
    // Only the kind is logged, never the failing query's data.
    brevant_vops::log::warn(brevant_vops::log::target::ui_runs,
                            "Run log storage could not be read; no row data logged.",
                            {{"kind", "ui_run_log_read"}});
    co_return std::unexpected(
        ApiError(503, "LOG_UNAVAILABLE",
                 "This run's log could not be read. Your code is safe; open the Log pane to "
                 "try again."));
  }
  BV_CO_TRY(auto lines, rows->map(run_log_line));
  const std::size_t read = lines.size();
  // `read` keeps the pre-trim count so the note below can tell a log of exactly N lines (read ==
  // N) from a longer one (read == N+1).
  if (read > run_log_lines) lines.resize(run_log_lines);
  log.lines = std::move(lines);
  if (read == 0)
    log.note = "This run printed nothing.";
  else if (read <= run_log_lines)
    log.note = fmt::format("{} line{} from this run.", read, read == 1 ? "" : "s");
  else
    log.note = fmt::format("The first {} lines this run printed. The Log pane has the rest.",
                           run_log_lines);
  co_return log;
}

}  // namespace brevant_vops::ui::runs
