// The loop's two database passes: maintenance (lease expiry, retention, expired inbound
// payloads and attachments) and the due-schedule sweep. Both run service-wide transactions,
// under the service role's row policy, with no organisation set.
#include "db/store_rows.h"
#include "log/log.h"
#include "triggers/engine.h"
#include "triggers/schedule/next.h"

namespace brevant_vops::triggers {

namespace {

// Runs whose lease has passed are closed as missed with the lease-expired reason; the
// status='leased' condition leaves alone any run its runner already closed.
constexpr std::string_view EXPIRE_LEASED_RUNS =
    "UPDATE trigger_runs SET status='missed',reason=$2,finished_at=$1 WHERE status='leased' AND "
    "lease_until<=$1";
// Clearing the trigger's lease makes it eligible again for SELECT_DUE, which requires lease_id IS
// NULL.
constexpr std::string_view RELEASE_EXPIRED_LEASES =
    "UPDATE triggers SET lease_id=NULL,lease_until=NULL WHERE lease_until<=$1";
// Only settled receipts past expiry go: succeeded ones, or failed and missed ones that were
// acknowledged; an unacknowledged failure is kept however old it is.
constexpr std::string_view DELETE_EXPIRED_RUNS =
    "DELETE FROM trigger_runs WHERE expires_at<=$1 AND status<>'leased' AND "
    "(status='succeeded' OR acknowledged_at IS NOT NULL)";
// The message row stays with its payload emptied; the NOT payload_expired condition keeps later
// passes from rewriting rows already expired.
constexpr std::string_view EXPIRE_INBOX_PAYLOADS =
    "UPDATE inbox_messages SET payload=NULL,payload_expired=true WHERE expires_at<=$1 AND NOT "
    "payload_expired";
// Oldest expiry first, capped by $2, so one pass handles a bounded batch and the rest wait for
// later passes.
constexpr std::string_view SELECT_EXPIRED_BLOBS =
    "SELECT org_id,vop_id,key FROM inbox_blobs WHERE expires_at<=$1 ORDER BY expires_at LIMIT $2";
constexpr std::string_view BLOB_STILL_EXPIRED =
    "SELECT EXISTS(SELECT 1 FROM inbox_blobs WHERE org_id=$1 AND vop_id=$2 AND key=$3 AND "
    "expires_at<=$4)";
constexpr std::string_view DELETE_BLOB =
    "DELETE FROM inbox_blobs WHERE org_id=$1 AND vop_id=$2 AND key=$3 AND expires_at<=$4";

// SKIP LOCKED lets concurrent sweepers take different due rows without waiting on each other;
// ordering by next_run_at then id takes the most overdue first.
constexpr std::string_view SELECT_DUE =
    "SELECT * FROM triggers WHERE kind='schedule' AND enabled AND next_run_at<=$1 AND lease_id "
    "IS NULL ORDER BY next_run_at,id LIMIT $2 FOR UPDATE SKIP LOCKED";
constexpr std::string_view ADVANCE_TRIGGER =
    "UPDATE triggers SET next_run_at=$2,lease_id=$3,lease_until=$4 WHERE id=$1";
constexpr std::string_view BACKLOG =
    "SELECT EXISTS(SELECT 1 FROM triggers WHERE kind='schedule' AND enabled AND next_run_at<=$1 "
    "AND lease_id IS NULL)";

ApiError lease_expired() {
  return ApiError(409, "LEASE_EXPIRED",
                  "The service lost this run's lease. Its outcome is uncertain; it was not "
                  "automatically retried.");
}

ApiError sweeper_delay() {
  return ApiError(409, "SWEEPER_DELAY",
                  "This occurrence passed while the sweeper was unavailable or busy; it was not "
                  "replayed.");
}

struct ExpiredBlob {
  model::Uuid org_id;
  model::Uuid vop_id;
  std::string key;
};

}  // namespace

// The four statements commit together, so a run expiring and its trigger's lease being released
// happen at once; blob expiry then runs separately, one blob per transaction.
boost::asio::awaitable<Result<void>> Engine::maintain(model::Time now) const {
  auto pool = store_.pool();
  {
    BV_CO_TRY(auto tx, co_await pool.begin());
    const nlohmann::json reason = lease_expired().body.to_json();
    BV_CO_TRY_VOID(co_await tx.execute(EXPIRE_LEASED_RUNS, now, reason));
    BV_CO_TRY_VOID(co_await tx.execute(RELEASE_EXPIRED_LEASES, now));
    BV_CO_TRY_VOID(co_await tx.execute(DELETE_EXPIRED_RUNS, now));
    BV_CO_TRY_VOID(co_await tx.execute(EXPIRE_INBOX_PAYLOADS, now));
    BV_CO_TRY_VOID(co_await tx.commit());
  }
  co_return co_await expire_blobs(now);
}

// The listing reads without locks, so each blob is checked again inside its own
// organisation-scoped transaction under the vop's row lock before anything is deleted.
boost::asio::awaitable<Result<void>> Engine::expire_blobs(model::Time now) const {
  auto pool = store_.pool();
  const auto limit = static_cast<std::int64_t>(expired_blob_limit);
  BV_CO_TRY(auto rows, co_await pool.query(SELECT_EXPIRED_BLOBS, now, limit));
  BV_CO_TRY(auto blobs, rows.map([](const db::Row& r) {
    return ExpiredBlob{r.get<model::Uuid>("org_id"), r.get<model::Uuid>("vop_id"),
                       r.get<std::string>("key")};
  }));
  for (const auto& blob : blobs) {
    BV_CO_TRY(auto tx, co_await store_.tx(blob.org_id));
    BV_CO_TRY_VOID(co_await db::lock_vop(tx, blob.org_id, blob.vop_id, true));
    BV_CO_TRY(auto row, co_await tx->query_one(BLOB_STILL_EXPIRED, blob.org_id, blob.vop_id,
                                               blob.key, now));
    // The row may have changed or gone since the listing; then the transaction is rolled back and
    // the blob skipped.
    BV_CO_TRY(auto still, row.try_get<bool>(std::size_t{0}));
    if (!still) {
      BV_CO_TRY_VOID(co_await tx.rollback());
      continue;
    }
    // The object goes before its row, under the vop's row lock, so a row never outlives the
    // knowledge of whether its object is gone.
    if (!object_delete_)
      co_return std::unexpected(ApiError(
          503, "FILE_STORE_NOT_CONFIGURED",
          "Configure the service's brevant-store URL, dedicated storage credential and bucket."));
    // If the object delete fails, the loop ends with that error before the row is deleted or
    // committed, and the remaining blobs wait for a later pass.
    BV_CO_TRY_VOID(co_await object_delete_(blob.org_id, blob.vop_id, blob.key));
    BV_CO_TRY_VOID(co_await tx->execute(DELETE_BLOB, blob.org_id, blob.vop_id, blob.key, now));
    BV_CO_TRY_VOID(co_await tx.commit());
  }
  co_return ok();
}

// The number claimed is limited by free run places: with max_run_tasks 8, 6 in flight and
// sweep_limit 10, at most 2 triggers are claimed.
boost::asio::awaitable<Result<std::vector<Run>>> Engine::claim_due(model::Time now) const {
  std::vector<Run> leased;
  const std::size_t in_flight = slots_->in_flight.load();
  const std::size_t free =
      in_flight >= options_.max_run_tasks ? 0 : options_.max_run_tasks - in_flight;
  const auto limit = static_cast<std::int64_t>(std::min(sweep_limit, free));
  // With no free run place nothing is claimed: the due rows wait for a later pass or for
  // another process instead of being leased to a run that cannot start.
  if (limit == 0) co_return leased;

  auto pool = store_.pool();
  BV_CO_TRY(auto tx, co_await pool.begin());
  BV_CO_TRY(auto rows, co_await tx.query(SELECT_DUE, now, limit));
  BV_CO_TRY(auto due, db::records<model::Trigger>(rows));
  for (const auto& trigger : due) {
    const model::Time occurrence = *trigger.next_run_at;
    std::optional<ApiError> reason;
    // An occurrence later than on_time gets the sweeper-delay reason; the receipt insert_run
    // returns then decides below whether the trigger is leased.
    if (now - occurrence > on_time) reason = sweeper_delay();
    std::optional<model::Trigger> source_trigger = trigger;
    BV_CO_TRY(auto receipt,
              co_await insert_run(tx, trigger.org_id, trigger.vop_id, source_trigger, "schedule",
                                  occurrence, now, std::nullopt, std::move(reason)));
    // The next time is counted from the occurrence, not from now: with a 60-second interval,
    // occurrence 10:00 and now 10:05, next is 10:01, still due, so each passed occurrence gets its
    // own receipt on later passes.
    BV_CO_TRY(auto next, schedule::next(trigger, occurrence));
    std::optional<model::Uuid> lease_id;
    std::optional<model::Time> lease_until;
    // Only a leased receipt puts a lease on the trigger; otherwise lease_id stays NULL and the
    // trigger can be selected again at once.
    if (receipt.status == "leased") {
      lease_id = receipt.id;
      lease_until = receipt.lease_until;
    }
    BV_CO_TRY_VOID(co_await tx.execute(ADVANCE_TRIGGER, trigger.id, next, lease_id, lease_until));
    if (receipt.status == "leased") leased.push_back(std::move(receipt));
  }
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return leased;
}

// Uses the same due condition as SELECT_DUE, without limit or lock, to report whether due triggers
// remain after a pass, for example when the limit cut it short.
boost::asio::awaitable<Result<bool>> Engine::backlog(model::Time now) const {
  auto pool = store_.pool();
  BV_CO_TRY(auto row, co_await pool.query_one(BACKLOG, now));
  BV_CO_TRY(auto remains, row.try_get<bool>(std::size_t{0}));
  co_return remains;
}

}  // namespace brevant_vops::triggers
