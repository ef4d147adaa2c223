#include "triggers/request_batch.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/store.h"
#include "json/strict.h"

namespace brevant_vops::triggers::request {

namespace {

// Every visit's run and milliseconds, summed per vop: one row each, since an upsert may not
// touch one row twice.
constexpr db::Kept kRecordBatchUsage{
    "INSERT INTO org_usage_daily AS u (org_id,day,vop_id,runs,runtime_ms) SELECT "
    "v.org_id,(now() AT TIME ZONE 'UTC')::date,v.vop_id,v.runs,GREATEST(v.runtime_ms,0) FROM "
    "jsonb_to_recordset($1) AS v(org_id uuid,vop_id uuid,runs bigint,runtime_ms bigint) ORDER "
    "BY v.org_id,v.vop_id ON CONFLICT (org_id,day,vop_id) DO UPDATE SET runs=u.runs+"
    "EXCLUDED.runs, runtime_ms=u.runtime_ms+EXCLUDED.runtime_ms, updated_at=now()"};

// The one-visit statement of request_run.cpp for many visits. Each vop's counter row is
// upserted once with the batch's successes and failures of that vop, which advances it as
// the visits one by one would (a window that turned over restarts at the batch's count), and
// reads back the counts after the batch. A visit's own count is then the count before the
// batch plus its rank among the batch's visits of its vop and kind, in the order handed in,
// and its receipt is listed when that count is within the bounds of its own settings. Counter
// rows are locked in key order, so batches of two processes cannot deadlock on them.
constexpr db::Kept kRecordBatchRuns{
    "WITH visit AS MATERIALIZED (SELECT * FROM jsonb_to_recordset($1) AS v(n bigint,id uuid,"
    "org_id uuid,vop_id uuid,trigger_id uuid,file_path text,received_at timestamptz,started_at "
    "timestamptz,finished_at timestamptz,version_id uuid,status text,reason jsonb,expires_at "
    "timestamptz,runs_per_day bigint,failure_runs_per_minute bigint)), counted AS (SELECT "
    "org_id,vop_id,count(*) FILTER (WHERE status='succeeded') AS successes,count(*) FILTER "
    "(WHERE status<>'succeeded') AS failures FROM visit GROUP BY org_id,vop_id), bound AS ("
    "INSERT INTO request_run_quota AS q (org_id,vop_id,day,successes,minute,"
    "failures_in_minute) SELECT org_id,vop_id,(now() AT TIME ZONE 'UTC')::date,successes,"
    "date_trunc('minute', now()),failures FROM counted ORDER BY org_id,vop_id ON CONFLICT "
    "(org_id,vop_id) DO UPDATE SET day = CASE WHEN EXCLUDED.successes>0 THEN EXCLUDED.day ELSE "
    "q.day END, successes = CASE WHEN EXCLUDED.successes=0 THEN q.successes WHEN q.day = "
    "EXCLUDED.day THEN q.successes + EXCLUDED.successes ELSE EXCLUDED.successes END, minute = "
    "CASE WHEN EXCLUDED.failures_in_minute>0 THEN EXCLUDED.minute ELSE q.minute END, "
    "failures_in_minute = CASE WHEN EXCLUDED.failures_in_minute=0 THEN q.failures_in_minute "
    "WHEN q.minute = EXCLUDED.minute THEN q.failures_in_minute + EXCLUDED.failures_in_minute "
    "ELSE EXCLUDED.failures_in_minute END RETURNING q.org_id,q.vop_id,q.successes,"
    "q.failures_in_minute), ranked AS (SELECT visit.*,row_number() OVER (PARTITION BY "
    "org_id,vop_id,status='succeeded' ORDER BY n) AS rank FROM visit) INSERT INTO "
    "trigger_runs(id,org_id,vop_id,trigger_id,file_path,kind,source,due_at,created_at,"
    "started_at,finished_at,version_id,status,reason,lease_until,expires_at) SELECT r.id,"
    "r.org_id,r.vop_id,r.trigger_id,r.file_path,'request','request',r.received_at,"
    "r.received_at,r.started_at,r.finished_at,r.version_id,r.status,r.reason,r.finished_at,"
    "r.expires_at FROM ranked r JOIN counted c ON c.org_id=r.org_id AND c.vop_id=r.vop_id JOIN "
    "bound b ON b.org_id=r.org_id AND b.vop_id=r.vop_id WHERE CASE WHEN r.status='succeeded' "
    "THEN b.successes - c.successes + r.rank <= r.runs_per_day ELSE b.failures_in_minute - "
    "c.failures + r.rank <= r.failure_runs_per_minute END ORDER BY r.n RETURNING id"};

nlohmann::json batch_usage_rows(const std::vector<Pending>& visits) {
  std::map<std::pair<model::Uuid, model::Uuid>, std::pair<std::int64_t, std::int64_t>> per_vop;
  for (const auto& visit : visits) {
    auto& [runs, ms] = per_vop[{visit.recorded.org_id, visit.recorded.vop_id}];
    runs += 1;
    ms += duration_ms(visit.recorded);
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [key, counts] : per_vop)
    rows.push_back({{"org_id", key.first.str()},
                    {"vop_id", key.second.str()},
                    {"runs", counts.first},
                    {"runtime_ms", counts.second}});
  return rows;
}

nlohmann::json batch_receipt_rows(const std::vector<Pending>& visits) {
  nlohmann::json rows = nlohmann::json::array();
  std::int64_t n = 0;
  for (const auto& visit : visits) {
    const Recorded& r = visit.recorded;
    nlohmann::json row = {{"n", n++},
                          {"id", r.id.str()},
                          {"org_id", r.org_id.str()},
                          {"vop_id", r.vop_id.str()},
                          {"file_path", r.file_path},
                          {"received_at", model::format_time(r.received_at)},
                          {"started_at", model::format_time(r.started_at)},
                          {"finished_at", model::format_time(r.finished_at)},
                          {"version_id", r.version_id.str()},
                          {"status", r.outcome.status},
                          {"expires_at", model::format_time(visit.expires_at)},
                          {"runs_per_day", visit.runs_per_day},
                          {"failure_runs_per_minute", visit.failure_runs_per_minute}};
    if (r.trigger_id) row["trigger_id"] = r.trigger_id->str();
    if (r.outcome.reason) row["reason"] = *r.outcome.reason;
    rows.push_back(std::move(row));
  }
  return rows;
}

// A refusal of the server may be one visit's fault; a failure without a SQLSTATE (the
// connection, the pool) would only fail again for each.
bool batch_worth_retrying(const db::Error& error) { return !error.sqlstate.empty(); }

}  // namespace

Pending Pending::of(Recorded recorded, const Config& settings) {
  const model::Time expires_at = settings.expires(recorded.received_at);
  return Pending{std::move(recorded), expires_at, settings.request_runs_per_day,
                 settings.request_failure_runs_per_minute};
}

boost::asio::awaitable<std::vector<Receipt>> write_batch(db::Pool pool,
                                                         std::vector<Pending> visits) {
  std::vector<Receipt> receipts(visits.size(), Receipt::failed);
  if (visits.empty()) co_return receipts;

  std::vector<db::Statement> statements;
  statements.push_back(
      db::Sql(kRecordBatchUsage).statement(db::Params{batch_usage_rows(visits)}));
  statements.push_back(
      db::Sql(kRecordBatchRuns).statement(db::Params{batch_receipt_rows(visits)}));
  // Outside a transaction each statement is its own unit: a failed usage statement leaves the
  // receipts to be written, as one visit's writer goes on after its usage row failed.
  auto sent = co_await pool.run_batch(std::move(statements));
  std::optional<db::Error> usage_error;
  std::optional<db::Error> runs_error;
  db::Rows listed_rows;
  if (!sent) {
    usage_error = sent.error();
    runs_error = sent.error();
  } else {
    if (!(*sent)[0]) usage_error = (*sent)[0].error();
    if ((*sent)[1])
      listed_rows = std::move(*(*sent)[1]);
    else
      runs_error = (*sent)[1].error();
  }

  if (usage_error) {
    if (batch_worth_retrying(*usage_error)) {
      for (const auto& visit : visits) {
        auto counted = co_await db::record_usage(pool, visit.recorded.org_id,
                                                 visit.recorded.vop_id,
                                                 duration_ms(visit.recorded));
        if (!counted) note_usage_failed(counted.error());
      }
    } else {
      for (std::size_t i = 0; i < visits.size(); ++i) note_usage_failed(*usage_error);
    }
  }

  if (runs_error) {
    if (batch_worth_retrying(*runs_error)) {
      for (std::size_t i = 0; i < visits.size(); ++i) {
        const Pending& visit = visits[i];
        auto written = co_await write_receipt(pool, visit.recorded, visit.expires_at,
                                              visit.runs_per_day, visit.failure_runs_per_minute);
        if (written) receipts[i] = *written ? Receipt::listed : Receipt::bounded;
      }
    } else {
      for (std::size_t i = 0; i < visits.size(); ++i) note_not_recorded(*runs_error);
    }
    co_return receipts;
  }

  std::set<model::Uuid> listed;
  for (std::size_t i = 0; i < listed_rows.size(); ++i)
    if (auto id = listed_rows[i].try_get<model::Uuid>(0)) listed.insert(*id);
  for (std::size_t i = 0; i < visits.size(); ++i) {
    if (listed.contains(visits[i].recorded.id)) {
      receipts[i] = Receipt::listed;
    } else {
      receipts[i] = Receipt::bounded;
      note_bounded(visits[i].recorded.outcome.status);
    }
  }
  co_return receipts;
}

std::shared_ptr<Batcher> Batcher::create(db::Pool pool, boost::asio::any_io_executor executor,
                                         BatchOptions options) {
  if (options.max_rows == 0) options.max_rows = 1;
  return std::make_shared<Batcher>(std::move(pool), std::move(executor), options);
}

void Batcher::add(Pending visit) {
  std::vector<Pending> batch;
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(visit));
    if (draining_ || queued_.size() >= options_.max_rows) {
      batch.swap(queued_);
      ++writing_;
    } else if (!timer_armed_) {
      timer_armed_ = true;
      arm = true;
    }
  }
  if (!batch.empty())
    boost::asio::co_spawn(strand_, write_taken(shared_from_this(), std::move(batch)),
                          boost::asio::detached);
  if (arm)
    boost::asio::co_spawn(strand_, write_after_interval(shared_from_this()),
                          boost::asio::detached);
}

boost::asio::awaitable<void> Batcher::write_after_interval(std::shared_ptr<Batcher> self) {
  bool draining = false;
  {
    std::lock_guard lock(self->mu_);
    draining = self->draining_;
  }
  if (!draining) {
    // A drain cancels the wait.
    self->timer_.expires_after(self->options_.interval);
    co_await self->timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  std::vector<Pending> batch;
  {
    std::lock_guard lock(self->mu_);
    self->timer_armed_ = false;
    batch.swap(self->queued_);
    if (!batch.empty()) ++self->writing_;
  }
  if (!batch.empty()) co_await write_taken(self, std::move(batch));
}

boost::asio::awaitable<void> Batcher::write_taken(std::shared_ptr<Batcher> self,
                                                  std::vector<Pending> batch) {
  co_await write_batch(self->pool_, std::move(batch));
  std::lock_guard lock(self->mu_);
  --self->writing_;
}

boost::asio::awaitable<void> Batcher::drain() {
  auto self = shared_from_this();
  std::vector<Pending> batch;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    batch.swap(queued_);
  }
  boost::asio::post(strand_, [self] { self->timer_.cancel(); });
  if (!batch.empty()) co_await write_batch(pool_, std::move(batch));
  // Batches taken before the drain began finish on their own tasks; their count is the only
  // thing to wait on, and a drain happens once, so a short poll serves.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (writing_ == 0) break;
    }
    pause.expires_after(std::chrono::milliseconds(5));
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

}  // namespace brevant_vops::triggers::request
