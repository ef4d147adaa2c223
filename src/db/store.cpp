/*
 * Opens organisation-scoped transactions behind a gate of permits and runs the vop queries that go
 * with them: locking a vop row, admitting a new vop against the org's runtime limits, and adding
 * one run to daily usage. A transaction from `Store::open` holds its permit until `commit` or
 * `rollback` gives it back. Admission takes a per-org advisory lock before it counts live vops, so
 * concurrent admissions in one org count one after another.
 */
#include "db/store.h"

#include <algorithm>

#include "db/locks.h"
#include "db/store_rows.h"
#include "limits/runtime_limits.h"

namespace brevant_vops::db {

namespace {

// With $3 true a soft-deleted vop is found as well; FOR UPDATE holds the row until the transaction
// ends.
constexpr std::string_view LOCK_VOP =
    "SELECT * FROM vops WHERE org_id=$1 AND id=$2 AND ($3 OR deleted_at IS NULL) FOR UPDATE";
// The second argument, 1, is the `LockSeed::vop_creation` seed written out, which the assertion
// below checks.
constexpr std::string_view CREATION_LOCK = "SELECT pg_advisory_xact_lock(hashtextextended($1, 1))";
constexpr std::string_view COUNT_LIVE_VOPS =
    "SELECT count(*) FROM vops WHERE org_id=$1 AND deleted_at IS NULL";
// One row per org, UTC day and vop: the first run inserts runs=1, each later one adds a run, and a
// negative runtime adds zero.
constexpr std::string_view RECORD_USAGE =
    "INSERT INTO org_usage_daily(org_id,day,vop_id,runs,runtime_ms) VALUES($1,(now() AT TIME "
    "ZONE 'UTC')::date,$2,1,GREATEST($3,0)) ON CONFLICT (org_id,day,vop_id) DO UPDATE SET "
    "runs=org_usage_daily.runs+1, runtime_ms=org_usage_daily.runtime_ms+GREATEST(EXCLUDED."
    "runtime_ms,0), updated_at=now()";

static_assert(static_cast<std::int64_t>(LockSeed::vop_creation) == 1,
              "the creation lock's statement spells its seed out");

}  // namespace

boost::asio::awaitable<DbResult<void>> OrgTx::commit() {
  auto done = co_await tx_.commit();
  // The permit is released whether or not the commit succeeded.
  permit_.release();
  co_return done;
}

boost::asio::awaitable<DbResult<void>> OrgTx::rollback() {
  auto done = co_await tx_.rollback();
  permit_.release();
  co_return done;
}

Store::Store(Pool pool, std::shared_ptr<runtime::Runtime> runtime,
             std::shared_ptr<auth::Hosting> hosting, std::int32_t recovery_days,
             StoreOptions options)
    : pool_(std::move(pool)),
      runtime_(std::move(runtime)),
      hosting_(std::move(hosting)),
      recovery_days_(recovery_days),
      gate_(std::make_shared<StoreGate>(std::max<std::size_t>(options.pool_connections / 2, 1))),
      permit_wait_(options.permit_wait) {}

boost::asio::awaitable<Result<OrgTx>> Store::tx(model::Uuid org_id) const {
  co_return co_await open(org_id);
}

boost::asio::awaitable<Result<OrgTx>> Store::open(model::Uuid org_id) const {
  // Waits at most `permit_wait_`; no permit in time becomes the client-facing pool timeout error.
  auto permit = co_await gate_->enter(permit_wait_);
  if (!permit) co_return std::unexpected(Error::client(std::string(pool_timed_out)).api());
  BV_CO_TRY(auto tx, co_await pool_.begin_org(org_id));
  co_return OrgTx(std::move(*permit), std::move(tx));
}

boost::asio::awaitable<Result<void>> Store::admit_vop(Transaction& tx, model::Uuid org_id) const {
  co_return co_await admit_vop_in(tx, runtime_->limits(), org_id);
}

boost::asio::awaitable<Result<model::Vop>> lock_vop(Transaction& tx, model::Uuid org_id,
                                                    model::Uuid vop_id, bool with_deleted) {
  BV_CO_TRY(auto row, co_await tx.query_opt(LOCK_VOP, org_id, vop_id, with_deleted));
  // No row matched, so the vop is reported missing.
  if (!row) co_return std::unexpected(ApiError::missing());
  co_return record<model::Vop>(*row);
}

boost::asio::awaitable<Result<void>> admit_vop_in(Transaction& tx,
                                                  const limits::RuntimeLimits* limits,
                                                  model::Uuid org_id) {
  // Without configured limits every creation is admitted.
  if (!limits) co_return ok();
  // Read through the transaction's own connection: waiting for a second pooled connection
  // while holding this one could starve the pool under many concurrent creations.
  BV_CO_TRY(auto effective, co_await limits::RuntimeLimits::effective(*limits, tx, org_id));
  // A transaction-level lock, held until commit or rollback, so other admissions in this org wait
  // here until this one ends.
  BV_CO_TRY_VOID(co_await tx.query(CREATION_LOCK, org_lock_key(org_id)));
  BV_CO_TRY(auto row, co_await tx.query_one(COUNT_LIVE_VOPS, org_id));
  BV_CO_TRY(auto live, row.try_get<std::int64_t>(0));
  co_return limits::RuntimeLimits::admit(effective, live);
}

boost::asio::awaitable<DbResult<void>> record_usage(Pool pool, model::Uuid org_id,
                                                    model::Uuid vop_id, std::int64_t ms) {
  // Runs on its own pooled connection, outside any caller's transaction.
  auto done = co_await pool.execute(RECORD_USAGE, org_id, vop_id, ms);
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return DbResult<void>{};
}

}  // namespace brevant_vops::db
