/*
 * Runs the supervisor-backed runtime's background maintenance. `start_maintenance` spawns
 * `run_loop`, which wakes on a one-second grid and runs `maintenance_pass`. Each pass lists the
 * ready organisations and, one at a time, reconciles the supervisor and calls `collect_logs`.
 * Collecting deletes expired lines, pulls records over `GET /logs` and parses them with
 * `read_log_lines`. It then stores and trims them in one locked transaction via `ingest`, and only
 * after that posts their event ids to `/logs/ack`. Failures within a pass are logged, never
 * returned.
 */
#include "runtime/maintenance.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pool.h"
#include "log/log.h"
#include "log/targets.h"
#include "runtime/process_runtime.h"

namespace brevant_vops::runtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view SELECT_READY_ORGS = "SELECT id FROM orgs WHERE runtime_state='ready'";
// Runs on every pass with the same retention bound as TRIM_LINES, so age-based expiry happens even
// when the supervisor has no new lines.
constexpr std::string_view DELETE_EXPIRED =
    "DELETE FROM vop_logs WHERE org_id=$1 AND created_at < now()-make_interval(days=>$2)";
// A transaction-scoped advisory lock on a hash of the organisation id text. Concurrent ingests for
// the same organisation wait here until the holder commits or rolls back.
constexpr std::string_view LOCK_LOGS = "SELECT pg_advisory_xact_lock(hashtextextended($1, 3))";
// A pass's lines in one statement: stored in the order pulled (a line pulled twice keeps its
// first copy, as one insert per line would), and each vop's last-run time moved forward to the
// latest of its lines that end a run (the time only ever moves forward, also for a line stored
// before).
constexpr std::string_view STORE_LINES =
    "WITH line AS MATERIALIZED (SELECT * FROM jsonb_to_recordset($2) AS l(n bigint,vop_id uuid,"
    "event_id uuid,run_id uuid,version_id uuid,stream text,message text,created_at timestamptz,"
    "ends_run boolean)), stored AS (INSERT INTO vop_logs(org_id,vop_id,event_id,run_id,"
    "version_id,stream,message,created_at) SELECT $1,vop_id,event_id,run_id,version_id,stream,"
    "message,created_at FROM line ORDER BY n ON CONFLICT DO NOTHING) UPDATE vops v SET "
    "last_run_at=GREATEST(v.last_run_at,ended.at) FROM (SELECT vop_id,max(created_at) AS at "
    "FROM line WHERE ends_run GROUP BY vop_id) ended WHERE v.org_id=$1 AND v.id=ended.vop_id";
// Removes a vop's lines that are older than the retention or beyond its newest `ring_lines`,
// ranked by time then event id. E.g. a ring of 2 and lines at 10:00, 10:01 and 10:02 leave only
// the last two.
constexpr std::string_view TRIM_LINES =
    "DELETE FROM vop_logs WHERE org_id=$1 AND (created_at < now()-make_interval(days=>$2) OR "
    "event_id IN (SELECT event_id FROM (SELECT event_id,row_number() OVER (PARTITION BY vop_id "
    "ORDER BY created_at DESC,event_id DESC) AS n FROM vop_logs WHERE org_id=$1) ranked WHERE "
    "n>$3))";

// A single longer message rejects the whole pull before anything is stored.
constexpr std::size_t max_message_bytes = 8192;
constexpr std::int32_t max_retention_days = 36500;
constexpr auto tick = std::chrono::seconds(1);

// Member names for object records, in the order an array record must give its values.
const char* const members[] = {"event_id", "vop_id",  "version_id", "run_id",
                               "stream",   "message", "created_at"};

// Object records are looked up by name, so member order and extra members do not matter, while
// array records must have exactly seven entries. Every value must be a string, and the four ids
// and the time must parse, or the record is rejected.
std::optional<LogLine> read_record(const nlohmann::json& record) {
  const nlohmann::json* values[7] = {};
  if (record.is_object()) {
    for (int i = 0; i < 7; ++i) {
      auto it = record.find(members[i]);
      if (it == record.end()) return std::nullopt;
      values[i] = &*it;
    }
  } else if (record.is_array() && record.size() == 7) {
    for (int i = 0; i < 7; ++i) values[i] = &record[static_cast<std::size_t>(i)];
  } else {
    return std::nullopt;
  }
  for (auto* v : values)
    if (!v->is_string()) return std::nullopt;
  auto text = [&](int i) -> const std::string& { return values[i]->get_ref<const std::string&>(); };
  auto event_id = model::Uuid::parse(text(0));
  auto vop_id = model::Uuid::parse(text(1));
  auto version_id = model::Uuid::parse(text(2));
  auto run_id = model::Uuid::parse(text(3));
  auto created_at = model::parse_time(text(6));
  if (!event_id || !vop_id || !version_id || !run_id || !created_at) return std::nullopt;
  return LogLine{*event_id, *vop_id, *version_id, *run_id, text(4), text(5), *created_at};
}

bool valid_stream(const std::string& stream) {
  return stream == "stdout" || stream == "stderr" || stream == "system";
}

// A system record that ends a run moves the vop's last-run time.
bool ends_run(const LogLine& line) {
  if (line.stream != "system") return false;
  // Only these system messages count: e.g. "request completed: 200" on the system stream ends a
  // run, but the same text on stdout does not.
  return line.message.starts_with("request completed:") ||
         line.message == "stopped: wall clock" || line.message == "request failed";
}

// Numbers each row so the SQL can insert in pull order, and computes `ends_run` here rather than
// in the statement.
nlohmann::json stored_lines(const std::vector<LogLine>& lines) {
  nlohmann::json rows = nlohmann::json::array();
  std::int64_t n = 0;
  for (const auto& line : lines)
    rows.push_back({{"n", n++},
                    {"vop_id", line.vop_id.str()},
                    {"event_id", line.event_id.str()},
                    {"run_id", line.run_id.str()},
                    {"version_id", line.version_id.str()},
                    {"stream", line.stream},
                    {"message", line.message},
                    {"created_at", model::format_time(line.created_at)},
                    {"ends_run", ends_run(line)}});
  return rows;
}

asio::awaitable<Result<void>> ingest(db::Pool pool, model::Uuid org_id, LogBounds bounds,
                                     const std::vector<LogLine>& lines) {
  // Stream and length are checked for every record before the transaction opens. One bad record
  // fails the whole batch with 502, and nothing is stored or acknowledged.
  for (const auto& line : lines)
    if (line.message.size() > max_message_bytes || !valid_stream(line.stream))
      co_return std::unexpected(supervisor_protocol_error());
  BV_CO_TRY(auto tx, co_await pool.begin());
  // The lock serialises ingestion of one organisation across service processes and is taken
  // before the rest runs; it is released at commit or rollback. Inside the transaction a
  // failure fails everything after it, and leaving early rolls the whole batch back.
  std::vector<db::Statement> steps;
  steps.push_back(db::Statement(std::string(LOCK_LOGS), db::Params{db::Param(org_id.str())}));
  steps.push_back(db::Statement(std::string(STORE_LINES),
                                db::Params{db::Param(org_id), db::Param(stored_lines(lines))}));
  steps.push_back(db::Statement(
      std::string(TRIM_LINES),
      db::Params{db::Param(org_id), db::Param(bounds.retention_days), db::Param(bounds.ring_lines)}));
  BV_CO_TRY(db::BatchResult answers, co_await tx.run_batch(std::move(steps)));
  // Each statement's own result is checked before committing, so a failed trim or insert never
  // commits the statements that preceded it.
  for (auto& answer : answers) BV_CO_TRY_VOID(std::move(answer));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return ok();
}

asio::awaitable<void> run_loop(std::weak_ptr<ProcessPerVopRuntime> weak) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto start = std::chrono::steady_clock::now();
  auto due = start;  // the first pass runs at once
  for (;;) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A timer error, such as cancellation, ends the loop.
    if (ec) co_return;
    // The next grid point after this tick. A pass that overruns it is followed by one pass at
    // once; missed ticks are skipped, not made up, and later ticks stay on the grid.
    const auto fired = std::chrono::steady_clock::now();
    // E.g. with start at 0 s, a tick that fires at 3.4 s truncates to 3, so the next due time is 4
    // s. If that pass runs until 6.2 s, the wait returns at once and the following due time is 7
    // s.
    due = start + ((fired - start) / tick + 1) * tick;
    // Locked afresh on each tick and held only through the pass, so the loop never keeps the
    // runtime alive between ticks.
    auto runtime = weak.lock();
    if (!runtime) co_return;
    try {
      co_await maintenance_pass(*runtime);
    } catch (const std::exception& e) {
      // One bad pass must not end maintenance for the life of the process.
      log::error(log::target::runtime, "Runtime maintenance pass failed", {{"err", e.what()}});
    }
  }
}

}  // namespace

Result<std::vector<LogLine>> read_log_lines(const nlohmann::json& reply) {
  // Any shape fault, including one bad record among many, rejects the whole reply; no partial list
  // is returned.
  if (!reply.is_object()) return std::unexpected(supervisor_protocol_error());
  auto logs = reply.find("logs");
  if (logs == reply.end() || !logs->is_array()) return std::unexpected(supervisor_protocol_error());
  std::vector<LogLine> out;
  out.reserve(logs->size());
  for (const auto& record : *logs) {
    auto line = read_record(record);
    if (!line) return std::unexpected(supervisor_protocol_error());
    out.push_back(std::move(*line));
  }
  return out;
}

LogBounds LogBounds::of(const limits::RuntimeLimits& limits) {
  // The unsigned ring size is clamped before the cast, so it cannot turn negative.
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return LogBounds{std::min(limits.log_retention_days, max_retention_days),
                   static_cast<std::int64_t>(std::min(limits.log_ring_lines, largest))};
}

asio::awaitable<Result<void>> collect_logs(const ProcessPerVopRuntime& runtime,
                                           model::Uuid org_id) {
  db::Pool pool = runtime.pool();
  // Limits are resolved per organisation on every pass, so a changed limit applies from the next
  // pass.
  BV_CO_TRY(auto limits,
            co_await limits::RuntimeLimits::effective(runtime.service_limits(), pool, org_id));
  const auto bounds = LogBounds::of(limits);
  // Every pass, whether or not the supervisor has anything new.
  BV_CO_TRY(auto expired, co_await pool.execute(DELETE_EXPIRED, org_id, bounds.retention_days));
  (void)expired;

  BV_CO_TRY(auto endpoint, co_await runtime.boundary().endpoint(org_id));
  const std::optional<nlohmann::json> no_body;
  BV_CO_TRY(auto reply, co_await runtime.control(endpoint, "GET", "/logs", no_body));
  BV_CO_TRY(auto lines, read_log_lines(reply));
  // An empty pull leaves nothing to store or acknowledge; the expiry above has still run.
  if (lines.empty()) co_return ok();

  BV_CO_TRY_VOID(co_await ingest(pool, org_id, bounds, lines));

  // Only after the commit: a record acknowledged is gone from the supervisor for good.
  nlohmann::json event_ids = nlohmann::json::array();
  // The ack names exactly the records just committed, by event id; the reply is not examined
  // beyond its success.
  for (const auto& line : lines) event_ids.push_back(line.event_id.str());
  const std::optional<nlohmann::json> ack = nlohmann::json{{"event_ids", std::move(event_ids)}};
  BV_CO_TRY(auto acknowledged, co_await runtime.control(endpoint, "POST", "/logs/ack", ack));
  (void)acknowledged;
  co_return ok();
}

asio::awaitable<void> maintenance_pass(const ProcessPerVopRuntime& runtime) {
  db::Pool pool = runtime.pool();
  // A failed listing skips the whole pass, and the next tick tries again.
  auto rows = co_await pool.query(SELECT_READY_ORGS);
  if (!rows) {
    log::error(log::target::runtime, "Runtime maintenance database query failed");
    co_return;
  }
  auto ids = rows->map([](const db::Row& r) { return r.get<model::Uuid>("id"); });
  if (!ids) {
    log::error(log::target::runtime, "Runtime maintenance database query failed");
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  for (const auto& org_id : *ids) {
    // A reconcile failure is logged and handed to revival, but it stops neither log collection for
    // this organisation nor work on the organisations after it.
    auto reconciled = co_await runtime.reconcile(org_id);
    if (!reconciled)
      log::warn(log::target::runtime,
                "Runtime reconciliation failed; stages expire and requests rehydrate explicitly",
                {{"org", org_id.str()}, {"code", reconciled.error().body.code}});
    runtime.revival().observe(executor, org_id, reconciled);
    auto collected = co_await collect_logs(runtime, org_id);
    if (!collected)
      log::error(log::target::runtime,
                 "Runtime log ingestion failed; supervisor retains unacknowledged records",
                 {{"org", org_id.str()}, {"code", collected.error().body.code}});
  }
}

void ProcessPerVopRuntime::start_maintenance(const std::shared_ptr<ProcessPerVopRuntime>& runtime,
                                             asio::any_io_executor executor) {
  // Only a weak reference crosses into the coroutine, so spawning does not extend the runtime's
  // lifetime.
  std::weak_ptr<ProcessPerVopRuntime> weak = runtime;
  // The completion handler sees an exception only if one escapes `run_loop`. A normal end, from a
  // timer error or a vanished runtime, arrives with a null pointer and logs nothing.
  asio::co_spawn(executor, run_loop(std::move(weak)), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::error(log::target::runtime, "Runtime maintenance loop ended by an exception", {{"err", e.what()}});
    } catch (...) {
      log::error(log::target::runtime, "Runtime maintenance loop ended by an exception");
    }
  });
}

}  // namespace brevant_vops::runtime
