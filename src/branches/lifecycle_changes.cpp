// The two changes of a vop's lifecycle, each in one organisation transaction. The runtime and
// the platform are called before the commit, so a refusal of either rolls the change back. What
// they already did is not undone by hand: when the runtime had already stopped or deployed the
// vop and the change then rolls back, the runtime is told to reconcile with the committed state,
// which still says the opposite; a platform call already made is repeated by the member's next
// request.
#include "branches/lifecycle.h"
#include "db/history.h"
#include "db/store.h"
#include "db/store_rows.h"

namespace brevant_vops::branches {

namespace {

constexpr std::string_view MARK_DELETED =
    "UPDATE vops SET deleted_at=now(),recover_until=now()+make_interval(days=>$3),updated_at=now() "
    "WHERE org_id=$1 AND id=$2 RETURNING *";
constexpr std::string_view SELECT_CURRENT_VERSION =
    "SELECT * FROM versions WHERE org_id=$1 AND vop_id=$2 AND id=$3";
constexpr std::string_view MARK_RECOVERED =
    "UPDATE vops SET deleted_at=NULL,recover_until=NULL,updated_at=now() WHERE org_id=$1 AND "
    "id=$2 RETURNING *";

// `touched` is set once the runtime has acted on the vop.
boost::asio::awaitable<Result<model::Vop>> delete_in(const db::Store& store, model::Uuid org_id,
                                                     model::Uuid vop_id,
                                                     const model::Author& author, bool& touched) {
  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  // Live only: deleting a deleted vop finds nothing to delete.
  BV_CO_TRY_VOID(co_await db::lock_vop(tx, org_id, vop_id, false));
  // One transaction time for both, so recover_until is exactly deleted_at plus the period. The
  // schema's trigger marks the vop's other branches' preview labels pending in this transaction.
  BV_CO_TRY(auto row, co_await tx->query_one(MARK_DELETED, org_id, vop_id, store.recovery_days()));
  BV_CO_TRY(auto deleted, db::record<model::Vop>(row));
  BV_CO_TRY_VOID(co_await store.runtime()->stop(org_id, vop_id));
  touched = true;
  nlohmann::json details = {{"recover_until", model::time_json(deleted.recover_until)}};
  BV_CO_TRY_VOID(co_await db::event(tx, deleted, author, "vop.deleted", std::move(details)));
  BV_CO_TRY_VOID(co_await store.hosting()->tombstone(org_id, deleted.name, vop_id));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return deleted;
}

boost::asio::awaitable<Result<model::Vop>> recover_in(const db::Store& store, model::Uuid org_id,
                                                      model::Uuid vop_id,
                                                      const model::Author& author, bool& touched) {
  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  // Before the state checks: the creation lock it takes (with limits) also orders recoveries
  // against creations, so two of them never both pass the count.
  BV_CO_TRY_VOID(co_await store.admit_vop(tx, org_id));
  BV_CO_TRY(auto locked, co_await db::lock_vop(tx, org_id, vop_id, true));
  if (!locked.deleted_at) co_return std::unexpected(ApiError::invalid("This vop is not in recovery."));
  if (!locked.recover_until || !(model::now() < *locked.recover_until))
    co_return std::unexpected(
        ApiError(410, "RECOVERY_EXPIRED",
                 "This vop's stated recovery period has expired. Its address remains reserved."));
  BV_CO_TRY(auto version_row, co_await tx->query_one(SELECT_CURRENT_VERSION, org_id, vop_id,
                                                     locked.current_version_id));
  BV_CO_TRY(auto version, db::record<model::Version>(version_row));
  BV_CO_TRY(auto ready, co_await store.runtime()->deploy(locked, version));
  touched = true;
  if (ready.version_id != version.id) co_return std::unexpected(ApiError::internal());
  BV_CO_TRY(auto row, co_await tx->query_one(MARK_RECOVERED, org_id, vop_id));
  BV_CO_TRY(auto recovered, db::record<model::Vop>(row));
  nlohmann::json details = {{"version_id", version.id.str()}};
  BV_CO_TRY_VOID(co_await db::event(tx, recovered, author, "vop.recovered", std::move(details)));
  BV_CO_TRY_VOID(co_await store.hosting()->restore(org_id, recovered.name, vop_id));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return recovered;
}

}  // namespace

boost::asio::awaitable<Result<model::Vop>> delete_vop(const db::Store& store, model::Uuid org_id,
                                                      model::Uuid vop_id,
                                                      const model::Author& author) {
  BV_CO_TRY_VOID(author.validate());
  bool stopped = false;
  auto deleted = co_await delete_in(store, org_id, vop_id, author, stopped);
  // Rolled back after the stop: the vop is live in the database but stopped in the runtime.
  if (!deleted && stopped) co_await store.runtime()->committed(org_id);
  co_return deleted;
}

boost::asio::awaitable<Result<model::Vop>> recover_vop(const db::Store& store, model::Uuid org_id,
                                                       model::Uuid vop_id,
                                                       const model::Author& author) {
  BV_CO_TRY_VOID(author.validate());
  bool deployed = false;
  auto recovered = co_await recover_in(store, org_id, vop_id, author, deployed);
  // After a commit the runtime is told in any case; after a rollback only when it had already
  // deployed a vop that the database still holds deleted.
  if (recovered || deployed) co_await store.runtime()->committed(org_id);
  co_return recovered;
}

}  // namespace brevant_vops::branches
