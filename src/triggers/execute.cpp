// Executing one leased run: check the lease, load the vop and its current version, let its
// secrets catch up, invoke the runtime, then close the receipt together with the trigger's
// lease and the last-run times, and count the run in the day's usage.
//
// No transaction is open and no pooled connection is held while the vop's code runs: the
// attempt's reads and its one write are single statements on the pool, and the completion's
// transaction opens only after the runtime has answered.
#include "db/store_rows.h"
#include "log/log.h"
#include "log/targets.h"
#include "model/vop.h"
#include "triggers/engine.h"
#include "triggers/invocation.h"

namespace brevant_vops::triggers {

namespace {


// True only while the run is still 'leased' and its lease_until lies in the future. It is checked
// once before any work, so a run whose lease has already lapsed is refused without reading the
// vop.
constexpr std::string_view LEASE_ACTIVE =
    "SELECT EXISTS(SELECT 1 FROM trigger_runs WHERE org_id=$1 AND vop_id=$2 AND id=$3 AND "
    "status='leased' AND lease_until>now())";
// Reads the vop whatever its deleted or disabled state, so attempt can refuse each case with its
// own error instead of a plain not-found.
constexpr std::string_view SELECT_VOP_ANY = "SELECT * FROM vops WHERE org_id=$1 AND id=$2";
// The status='leased' guard leaves a run that was closed in the meantime unchanged; the
// affected-row count is not inspected.
constexpr std::string_view RECORD_VERSION =
    "UPDATE trigger_runs SET version_id=$2 WHERE id=$1 AND status='leased' AND org_id=$3 AND "
    "vop_id=$4";
// The status='leased' guard lets a run be closed at most once. finish reads the affected-row count
// to learn whether the lease was still held.
constexpr std::string_view CLOSE_RUN =
    "UPDATE trigger_runs SET status=$2,reason=$3,started_at=$4,finished_at=now() WHERE id=$1 "
    "AND status='leased' AND org_id=$5 AND vop_id=$6";
// Clears the lease only while it still names this run, except for inbox triggers, which match by
// id alone. last_run_at only moves forward, and a null $3 (the handler never started) leaves it as
// it was.
constexpr std::string_view RELEASE_TRIGGER =
    "UPDATE triggers SET lease_id=NULL,lease_until=NULL,last_run_at=CASE WHEN $3::timestamptz "
    "IS NULL THEN last_run_at ELSE GREATEST(last_run_at,$3) END WHERE id=$1 AND (lease_id=$2 OR "
    "kind='inbox') AND org_id=$4 AND vop_id=$5";
// GREATEST keeps the newest time when runs of the same vop finish out of order.
constexpr std::string_view VOP_LAST_RUN =
    "UPDATE vops SET last_run_at=GREATEST(last_run_at,$3) WHERE org_id=$1 AND id=$2";

ApiError lease_lost(std::string_view message) {
  return ApiError(409, "TRIGGER_LEASE_LOST", message);
}

}  // namespace

// started is taken before the lease check, so the recorded start and runtime cover the whole
// attempt. finish runs whatever attempt returns, so a failed attempt still closes its receipt.
boost::asio::awaitable<Result<void>> Engine::execute(Run run,
                                                     std::optional<nlohmann::json> message) const {
  const model::Time started = model::now();
  auto pool = store_.pool();
  BV_CO_TRY(auto row, co_await pool.query_one(LEASE_ACTIVE, run.org_id, run.vop_id, run.id));
  BV_CO_TRY(auto active, row.try_get<bool>(std::size_t{0}));
  if (!active)
    co_return std::unexpected(
        lease_lost("This run no longer has an active lease; inspect its retained receipt."));
  // Errors from attempt are not returned to the caller. They become the outcome that finish
  // classifies and records.
  auto outcome = co_await attempt(run, message);
  co_return co_await finish(run, std::move(outcome), started);
}

boost::asio::awaitable<Result<void>> Engine::attempt(
    const Run& run, const std::optional<nlohmann::json>& message) const {
  auto pool = store_.pool();
  BV_CO_TRY(auto vop_row, co_await pool.query_one(SELECT_VOP_ANY, run.org_id, run.vop_id));
  BV_CO_TRY(auto stored, db::record<model::Vop>(vop_row));
  // The deletion and disabled checks use the raw row and come before the secret refresh, so a
  // refused vop triggers no refresh.
  if (stored.deleted_at)
    co_return std::unexpected(
        ApiError(409, "VOP_DELETED", "The vop was deleted before this trigger could start."));
  if (auto off = stored.disabled()) co_return std::unexpected(off->refusal());
  // refresh_ is optional. When it is set, it finishes before the vop is read again through
  // store_.get, and that read is what the runtime receives.
  if (refresh_) BV_CO_TRY_VOID(co_await refresh_(store_, run.org_id, run.vop_id));
  BV_CO_TRY(auto vop, co_await store_.get(run.org_id, run.vop_id));
  if (!vop.current_version_id) co_return std::unexpected(ApiError::internal());
  BV_CO_TRY(auto version, co_await store_.version(run.org_id, run.vop_id, *vop.current_version_id));
  if (!run.file_path) co_return std::unexpected(ApiError::internal());
  // A file removed in the current version fails the run with 409 instead of invoking a handler
  // that does not exist.
  if (!version.files.contains(*run.file_path))
    co_return std::unexpected(ApiError(409, "TRIGGER_FILE_MISSING",
                                       "The trigger's file is absent from the saved version."));
  BV_CO_TRY_VOID(co_await pool.execute(RECORD_VERSION, run.id, version.id, run.org_id, run.vop_id));
  // A message makes this an inbox delivery. Without one, it is a scheduled run that carries the
  // previous run's time.
  auto invocation = message ? Invocation::inbox(run.id, *run.file_path, *message)
                            : Invocation::schedule(run.id, *run.file_path, run.previous_run_at);
  const auto& runtime = store_.runtime();
  co_return co_await runtime->invoke(vop, version, invocation);
}

boost::asio::awaitable<Result<void>> Engine::finish(const Run& run, Result<void> outcome,
                                                    model::Time started) const {
  std::string status = "succeeded";
  std::optional<nlohmann::json> reason;
  bool handler_ran = true;
  // classify decides both the receipt status and whether the handler counts as having run. A
  // success keeps "succeeded", no reason and handler_ran true.
  if (!outcome) {
    auto classified = classify(std::move(outcome).error());
    status = classified.status;
    handler_ran = classified.handler_ran;
    reason = classified.error.body.to_json();
  }
  std::optional<model::Time> started_at;
  // started_at stays null when the handler never ran. That null is written to the receipt, leaves
  // the trigger's last_run_at unchanged, and skips the vop's last-run update.
  if (handler_ran) started_at = started;

  auto pool = store_.pool();
  BV_CO_TRY(auto tx, co_await pool.begin());
  BV_CO_TRY(auto closed, co_await tx.execute(CLOSE_RUN, run.id, status, reason, started_at,
                                              run.org_id, run.vop_id));
  // Zero rows means the run was no longer 'leased'. The rollback leaves the trigger's lease and
  // times untouched.
  if (closed == 0) {
    BV_CO_TRY_VOID(co_await tx.rollback());
    co_return std::unexpected(
        lease_lost("The run lease expired; its uncertain-outcome receipt is retained."));
  }
  BV_CO_TRY_VOID(co_await tx.execute(RELEASE_TRIGGER, run.trigger_id, run.id, started_at,
                                     run.org_id, run.vop_id));
  if (handler_ran)
    BV_CO_TRY_VOID(co_await tx.execute(VOP_LAST_RUN, run.org_id, run.vop_id, started));
  BV_CO_TRY_VOID(co_await tx.commit());

  std::int64_t runtime_ms = 0;
  // Runs whose handler never ran count with 0 ms. The max clamps a negative difference to 0.
  // Example: started at 10:00:00.000 and now at 10:00:01.250 gives 1250.
  if (handler_ran)
    runtime_ms = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(model::now() - started).count());
  // Usage is recorded after the commit and outside the transaction. A failure here is only logged
  // and the run still returns ok.
  auto counted = co_await db::record_usage(pool, run.org_id, run.vop_id, runtime_ms);
  if (!counted)
    log::warn(log::target::triggers,
              "This organisation's usage row could not be updated; the run itself is recorded. "
              "No row data logged.",
              {{"kind", "org_usage_record"},
               {"sqlstate", std::string(counted.error().sqlstate_or_none())}});
  co_return ok();
}

}  // namespace brevant_vops::triggers
