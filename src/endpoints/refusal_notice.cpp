/*
 * Records refused endpoint calls as 'missed' request runs, at most one per vop, code and clock
 * hour. record_refusal settles the time and expiry, spawns write_notice detached and returns at
 * once. write_notice runs one statement that claims the hour on the notice row and inserts the run
 * only when that claim changed the row, then logs a failure or a suppressed repeat.
 */
#include "endpoints/refusal_notice.h"

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "log/targets.h"

namespace brevant_vops::endpoints {

namespace {


// The claim and the receipt in one statement: concurrent recorders queue on the notice row, and
// only the one whose update changes the hour gets a row back and writes a receipt. A
// count-then-insert check would let them all through.
constexpr std::string_view CLAIM_AND_RECORD =
    "WITH notice AS ( INSERT INTO endpoint_refusal_notice(org_id,vop_id,code,hour) "
    "VALUES($2,$3,$7,date_trunc('hour',now())) ON CONFLICT (org_id,vop_id,code) DO UPDATE SET "
    "hour = EXCLUDED.hour WHERE endpoint_refusal_notice.hour <> EXCLUDED.hour RETURNING 1 AS "
    "claimed) INSERT INTO trigger_runs(id,org_id,vop_id,trigger_id,file_path,kind,source,due_at,"
    "created_at,finished_at,status,reason,lease_until,expires_at) SELECT "
    "$1,$2,$3,NULL,NULL,'request','request',$4,$4,$4,'missed',$5,$4,$6 FROM notice";

// Well inside both the clock's and the database's range of times.
constexpr std::int64_t LARGEST_SECONDS = 8'000'000'000'000;

}  // namespace

// Only ENDPOINT_TIMESTAMP_STALE gets the clock wording; any other code,
// ENDPOINT_CREDENTIAL_REQUIRED included, gets the credential wording.
nlohmann::json notice_reason(std::string_view code) {
  const bool stale = code == "ENDPOINT_TIMESTAMP_STALE";
  const char* message =
      stale ? "Something tried to reach this vop's endpoint with a signature that was too old or "
              "too far ahead of our clock."
            : "Something tried to reach this vop's endpoint with a credential it did not accept.";
  const char* action =
      stale ? "Check the clock on the machine sending to this vop; a signature is only accepted "
              "within five minutes of ours."
            : "Check the address or secret the sender is using against this vop's Triggers "
              "screen, and mint a new one there if it has been lost.";
  nlohmann::ordered_json details = {
      {"action", action},
      {"bound", "clock hour"},
      {"listing", "One of these is listed per hour, however many arrive."},
      {"window", "1 hour"}};
  return {{"code", std::string(code)}, {"details", details}, {"message", message}};
}

boost::asio::awaitable<db::DbResult<bool>> write_notice(db::Pool pool, model::Uuid org_id,
                                                        model::Uuid vop_id, model::Time at,
                                                        model::Time expires, std::string code) {
  const nlohmann::json reason = notice_reason(code);
  // Parameters: $1 new run id, $2 org, $3 vop, $4 the time used as due, created, finished and
  // lease time, $5 reason, $6 expiry, $7 code. The result counts inserted runs, 0 when the hour
  // was already claimed.
  auto written = co_await pool.execute(CLAIM_AND_RECORD, model::Uuid::v4(), org_id, vop_id, at,
                                       reason, expires, code);
  // Only the SQLSTATE is logged; the error is returned, and the detached task that runs this
  // discards it.
  if (!written) {
    log::warn(log::target::endpoints,
              "A refusal at a vop's endpoint could not be recorded; the request itself was "
              "refused normally. No request data logged.",
              {{"kind", "endpoint_refusal_record"},
               {"sqlstate", std::string(written.error().sqlstate_or_none())}});
    co_return std::unexpected(std::move(written).error());
  }
  // Zero rows means the ON CONFLICT update's WHERE found the same hour. E.g. refusals at 14:05 and
  // 14:40 with one code: the first sets hour 14:00 and writes a run; the second finds 14:00,
  // returns nothing and gets false.
  if (*written == 0) {
    log::debug(log::target::endpoints,
               "A refusal at a vop's endpoint was not listed: one is recorded per clock hour and "
               "this hour already has one.",
               {{"kind", "endpoint_refusal_bounded"}, {"code", code}});
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> record_refusal(db::Pool pool, const triggers::Config& config,
                                            model::Uuid org_id, model::Uuid vop_id,
                                            const ApiError& refusal,
                                            std::int64_t arrival_seconds) {
  // Arrival seconds within ±8,000,000,000,000 become the notice time exactly; anything further out
  // falls back to the current time floored to whole seconds.
  model::Time at = model::now();
  if (arrival_seconds >= -LARGEST_SECONDS && arrival_seconds <= LARGEST_SECONDS)
    at = model::Time(std::chrono::seconds(arrival_seconds));
  else
    at = std::chrono::floor<std::chrono::seconds>(at);
  // Expiry is computed here, before spawning, so the task never touches config, which is only
  // borrowed.
  const model::Time expires = config.expires(at);
  auto executor = co_await boost::asio::this_coro::executor;
  // The task takes everything by value, the code as its own string, because the caller's refusal
  // and config may be gone before it runs; detached drops its result, database errors included.
  boost::asio::co_spawn(
      executor,
      [](db::Pool pool, model::Uuid org_id, model::Uuid vop_id, model::Time at,
         model::Time expires, std::string code) -> boost::asio::awaitable<void> {
        co_await write_notice(std::move(pool), org_id, vop_id, at, expires, std::move(code));
      }(std::move(pool), org_id, vop_id, at, expires, refusal.body.code),
      boost::asio::detached);
}

}  // namespace brevant_vops::endpoints
