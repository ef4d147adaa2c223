/*
 * Turns a served visit into a request-run receipt and writes it. A Recording taken by begin
 * becomes a Recorded through classify, and finish either spawns write on its own task or queues it
 * on a Batcher. write adds the visit to the usage row and then calls write_receipt, whose single
 * statement advances the vop's counter and inserts the receipt only while the count read back is
 * within bound. duration_ms, write_receipt and the note_ functions are also called by the batch
 * writer, so both paths count and log a visit alike.
 */
#include "triggers/request_run.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/store.h"
#include "log/log.h"
#include "log/targets.h"
#include "runtime/handler_cause.h"
#include "triggers/request_batch.h"
#include "triggers/run.h"

namespace brevant_vops::triggers::request {

namespace {


// The counter and the receipt in one statement: the upsert takes the vop's counter row lock,
// so each writer reads back a count no other writer shares and the bound holds however many
// write at once. Counting existing receipts would not: concurrent writers cannot see each
// other's uncommitted rows.
constexpr db::Kept RECORD_REQUEST_RUN{
    "WITH bound AS ( INSERT INTO request_run_quota(org_id,vop_id,day,successes,minute,"
    "failures_in_minute) VALUES($2,$3,(now() AT TIME ZONE 'UTC')::date, CASE WHEN "
    "$10='succeeded' THEN 1 ELSE 0 END, date_trunc('minute', now()), CASE WHEN $10='succeeded' "
    "THEN 0 ELSE 1 END) ON CONFLICT (org_id,vop_id) DO UPDATE SET day = CASE WHEN "
    "$10='succeeded' THEN EXCLUDED.day ELSE request_run_quota.day END, successes = CASE WHEN "
    "$10<>'succeeded' THEN request_run_quota.successes WHEN request_run_quota.day = "
    "EXCLUDED.day THEN request_run_quota.successes + 1 ELSE 1 END, minute = CASE WHEN "
    "$10='succeeded' THEN request_run_quota.minute ELSE EXCLUDED.minute END, failures_in_minute "
    "= CASE WHEN $10='succeeded' THEN request_run_quota.failures_in_minute WHEN "
    "request_run_quota.minute = EXCLUDED.minute THEN request_run_quota.failures_in_minute + 1 "
    "ELSE 1 END RETURNING successes, failures_in_minute) INSERT INTO trigger_runs(id,org_id,"
    "vop_id,trigger_id,file_path,kind,source,due_at,created_at,started_at,finished_at,"
    "version_id,status,reason,lease_until,expires_at) SELECT "
    "$1,$2,$3,$4,$5,'request','request',$6,$6,$7,$8,$9,$10,$11,$8,$12 FROM bound WHERE CASE "
    "WHEN $10='succeeded' THEN bound.successes <= $13 ELSE bound.failures_in_minute <= $14 END"};

}  // namespace

// A failed outcome takes its status from triggers::classify and its reason from that error's body.
Classified classify(const Result<net::Response>& outcome) {
  if (!outcome) {
    auto classified = triggers::classify(outcome.error());
    return {std::move(classified.status), classified.error.body.to_json()};
  }
  // Only 500 to 599 fail here, so 404 succeeds and 503 fails.
  if (outcome->status < 500 || outcome->status > 599) return {"succeeded", std::nullopt};
  nlohmann::json details = {{"status", outcome->status}};
  // Cause members are assigned after "status", so a member of the same name replaces the numeric
  // status.
  if (auto cause = outcome->extensions.get<runtime::HandlerCause>();
      cause && cause->object.is_object()) {
    for (const auto& [name, value] : cause->object.items()) details[name] = value;
  }
  ErrorBody body{"REQUEST_SERVER_ERROR", "The vop's own code answered this visit with an error.",
                 std::move(details)};
  return {"failed", body.to_json()};
}

Recording Recording::begin(model::Uuid org_id, model::Uuid vop_id,
                           std::optional<model::Uuid> trigger_id, std::string file_path,
                           model::Uuid version_id, model::Time received_at) {
  Recording recording;
  recording.org_id_ = org_id;
  recording.vop_id_ = vop_id;
  recording.trigger_id_ = trigger_id;
  recording.file_path_ = std::move(file_path);
  recording.version_id_ = version_id;
  recording.received_at_ = received_at;
  recording.started_at_ = model::now();
  return recording;
}

// Each call draws a fresh v4 id, so a Recording should be turned into a receipt only once; the
// rvalue qualifier makes the caller move it.
Recorded Recording::recorded(Classified outcome) && {
  return Recorded{model::Uuid::v4(), org_id_,      vop_id_,      trigger_id_,
                  std::move(file_path_), version_id_, received_at_, started_at_,
                  model::now(),          std::move(outcome)};
}

// The settings are taken by shared pointer because the write runs after the caller has returned.
void Recording::finish(Recording recording, db::Pool pool, std::shared_ptr<const Config> settings,
                       const Result<net::Response>& outcome,
                       boost::asio::any_io_executor executor) {
  // Taken before classify and written over the time recorded() sets, so the duration stops when
  // the outcome arrived.
  const model::Time finished_at = model::now();
  Recorded recorded = std::move(recording).recorded(classify(outcome));
  recorded.finished_at = finished_at;
  // A missing Config falls back to default settings rather than dropping the receipt.
  if (!settings) settings = std::make_shared<const Config>();
  // The coroutine lambda captures nothing and takes its arguments by value, so the pool, settings
  // and receipt live in its own frame for the whole write.
  boost::asio::co_spawn(
      executor,
      [](db::Pool pool, std::shared_ptr<const Config> settings,
         Recorded recorded) -> boost::asio::awaitable<void> {
        co_await write(std::move(pool), *settings, std::move(recorded));
      }(std::move(pool), std::move(settings), std::move(recorded)),
      boost::asio::detached);
}

// The cast truncates, so 1.9 ms counts as 1, and a finish before the start counts as 0.
std::int64_t duration_ms(const Recorded& recorded) {
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(recorded.finished_at -
                                                               recorded.started_at)
             .count());
}

void note_usage_failed(const db::Error& error) {
  log::warn(log::target::triggers_request,
            "This organisation's usage row could not be updated; the visit itself was served "
            "normally. No row data logged.",
            {{"kind", "org_usage_record"}, {"sqlstate", std::string(error.sqlstate_or_none())}});
}

void note_not_recorded(const db::Error& error) {
  log::warn(log::target::triggers_request,
            "A request run could not be recorded; the visit itself was served normally. No "
            "row data logged.",
            {{"kind", "request_run_record"}, {"sqlstate", std::string(error.sqlstate_or_none())}});
}

void note_bounded(const std::string& status) {
  log::debug(log::target::triggers_request,
             "A request run was not listed: this vop has reached its recorded-run bound for "
             "now. The Runs pane says so.",
             {{"kind", "request_run_bounded"}, {"status", status}});
}

boost::asio::awaitable<db::DbResult<bool>> write_receipt(db::Pool pool, const Recorded& recorded,
                                                         model::Time expires_at,
                                                         std::int64_t runs_per_day,
                                                         std::int64_t failure_runs_per_minute) {
  // The fourteen arguments fill $1 to $14 in this order; $6 serves as due_at and created_at, and
  // $8 as both finished_at and lease_until.
  auto written = co_await pool.execute(
      RECORD_REQUEST_RUN, recorded.id, recorded.org_id, recorded.vop_id, recorded.trigger_id,
      recorded.file_path, recorded.received_at, recorded.started_at, recorded.finished_at,
      recorded.version_id, recorded.outcome.status, recorded.outcome.reason, expires_at,
      runs_per_day, failure_runs_per_minute);
  if (!written) {
    note_not_recorded(written.error());
    co_return std::unexpected(std::move(written).error());
  }
  // No row inserted means the guard refused it: with runs_per_day 3, the fourth success of the day
  // reads back a count of 4, which exceeds 3.
  if (*written == 0) {
    note_bounded(recorded.outcome.status);
    co_return false;
  }
  co_return true;
}

// Does not log or write anything itself; the batcher decides when the receipt goes out.
void Recording::finish(Recording recording, Batcher& batcher, const Config& settings,
                       const Result<net::Response>& outcome) {
  const model::Time finished_at = model::now();
  Recorded recorded = std::move(recording).recorded(classify(outcome));
  recorded.finished_at = finished_at;
  // Expiry and both bounds are fixed here from the settings in force now, not from those at write
  // time.
  batcher.add(Pending::of(std::move(recorded), settings));
}

boost::asio::awaitable<db::DbResult<bool>> write(db::Pool pool, const Config& settings,
                                                 Recorded recorded) {
  // A usage failure is only logged; the receipt is still written.
  auto counted = co_await db::record_usage(pool, recorded.org_id, recorded.vop_id,
                                           duration_ms(recorded));
  if (!counted) note_usage_failed(counted.error());
  // Expiry counts from when the visit arrived, not from when it is written.
  const model::Time expires_at = settings.expires(recorded.received_at);
  co_return co_await write_receipt(std::move(pool), recorded, expires_at,
                                   settings.request_runs_per_day,
                                   settings.request_failure_runs_per_minute);
}

}  // namespace brevant_vops::triggers::request
