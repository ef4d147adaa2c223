/*
 * Runs a delete or recover request for a vop and then makes the platform's claims on the branches'
 * preview labels match the vop's state. `lifecycle` reads the vop, and whether any of its labels
 * is pending, without locks; it skips the change only when the vop is already in the requested
 * state with labels pending. After a change that succeeds or is skipped, it ends in
 * `sync_preview_claims`. That function works in its own transaction under the vop's row lock: it
 * tombstones or restores each pending label, clears the marks, records one event, commits and then
 * tells the runtime.
 */
#include "branches/lifecycle.h"

#include <string>
#include <vector>

#include "db/history.h"
#include "db/store.h"
#include "db/store_rows.h"

namespace brevant_vops::branches {

namespace {

constexpr std::string_view SELECT_VOP = "SELECT * FROM vops WHERE org_id=$1 AND id=$2";
constexpr std::string_view SYNC_PENDING =
    "SELECT EXISTS(SELECT 1 FROM vop_branches WHERE org_id=$1 AND vop_id=$2 AND "
    "claim_sync_pending)";
constexpr std::string_view SELECT_PENDING_LABELS =
    "SELECT preview_label FROM vop_branches WHERE org_id=$1 AND vop_id=$2 AND claim_sync_pending "
    "ORDER BY preview_label";
constexpr std::string_view CLEAR_PENDING =
    "UPDATE vop_branches SET claim_sync_pending=false WHERE org_id=$1 AND vop_id=$2";

// The details list every pending label, not only the one refused, because the rollback leaves them
// all pending. `change_committed` is true because the delete or recover had already committed
// before synchronisation began.
ApiError sync_pending(const model::Uuid& vop_id, bool deleted,
                      const std::vector<std::string>& labels, const ApiError& cause) {
  nlohmann::json details = {{"vop_id", vop_id.str()},
                            {"deleted", deleted},
                            {"pending_preview_labels", labels},
                            {"cause", cause.body.code},
                            {"change_committed", true}};
  return ApiError(503, "PREVIEW_CLAIM_SYNC_PENDING",
                  "The vop lifecycle change is committed, but preview hostname synchronization "
                  "failed. Retry the same delete or recover action.")
      .details(std::move(details));
}

}  // namespace

boost::asio::awaitable<Result<model::Vop>> lifecycle(model::Uuid org_id, model::Uuid vop_id,
                                                     const db::Store& store, model::Author author,
                                                     bool recover) {
  BV_CO_TRY_VOID(author.validate());
  db::Pool pool = store.pool();
  // Read without locks: whatever changes before the change's own lock is caught by the checks
  // the change repeats under it.
  BV_CO_TRY(auto found, co_await pool.query_opt(SELECT_VOP, org_id, vop_id));
  if (!found) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(auto vop, db::record<model::Vop>(*found));
  BV_CO_TRY(auto pending_row, co_await pool.query_one(SYNC_PENDING, org_id, vop_id));
  BV_CO_TRY(auto pending, pending_row.try_get<bool>(0));

  // A repeated request whose change already committed only has the labels left to finish.
  const bool already = vop.deleted_at.has_value() != recover;
  // Take a delete sent again after its change committed: `deleted_at` is set and `recover` is
  // false, so `already` is true; with a label still pending the change is skipped. With nothing
  // pending, the change is attempted again and its own checks under the lock answer.
  if (!(pending && already)) {
    if (recover) {
      BV_CO_TRY_VOID(co_await recover_vop(store, org_id, vop_id, author));
    } else {
      BV_CO_TRY_VOID(co_await delete_vop(store, org_id, vop_id, author));
    }
  }
  co_return co_await sync_preview_claims(store, org_id, vop_id, author);
}

boost::asio::awaitable<Result<model::Vop>> sync_preview_claims(const db::Store& store,
                                                               model::Uuid org_id,
                                                               model::Uuid vop_id,
                                                               const model::Author& author) {
  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  // The row lock orders two synchronisations of one vop: the second finds nothing pending.
  BV_CO_TRY(auto vop, co_await db::lock_vop(tx, org_id, vop_id, true));
  BV_CO_TRY(auto rows, co_await tx->query(SELECT_PENDING_LABELS, org_id, vop_id));
  // The query orders by label, so the labels, and the details built from them, come in sorted
  // order.
  BV_CO_TRY(auto labels, rows.map([](const db::Row& r) { return r.get<std::string>("preview_label"); }));
  // Read under the lock, so the direction follows the committed state: a deleted vop's labels are
  // tombstoned, a live vop's are restored.
  const bool deleted = vop.deleted_at.has_value();
  for (const auto& label : labels) {
    Result<void> done;
    if (deleted) {
      done = co_await store.hosting()->tombstone(org_id, label, vop_id);
    } else {
      done = co_await store.hosting()->restore(org_id, label, vop_id);
    }
    // Dropping the transaction rolls it back: every label stays pending for the next attempt,
    // those the platform already accepted included.
    if (!done) co_return std::unexpected(sync_pending(vop_id, deleted, labels, done.error()));
  }
  // When nothing was pending, no update and no event are written, but the transaction still
  // commits and the runtime is still told.
  if (!labels.empty()) {
    // One update clears the flag on every branch row of the vop, the same rows the select found
    // flagged.
    BV_CO_TRY_VOID(co_await tx->execute(CLEAR_PENDING, org_id, vop_id));
    nlohmann::json details = {{"preview_labels", labels}, {"deleted", deleted}};
    BV_CO_TRY_VOID(co_await secrets::vop_event(tx, org_id, vop_id, author,
                                               "branch.claims_synchronized", std::move(details)));
  }
  BV_CO_TRY_VOID(co_await tx.commit());
  co_await store.runtime()->committed(org_id);
  // The vop as it was locked; this transaction writes nothing to its row.
  co_return vop;
}

}  // namespace brevant_vops::branches
