#pragma once
// Deleting a vop and taking the deletion back.
//
// Deletion removes nothing: the row keeps its versions, files, history and name (an address is
// never handed to anything else), gains `deleted_at` and `recover_until`, and its runtime copy
// is stopped. Recovery within the period deploys the current version again and clears both.
// The platform holds a claim on every host label of the vop: the vop's own name is tombstoned or
// restored inside the change's transaction, so a refusal there rolls the change back; the
// branches' preview labels follow in a second transaction, and a failure there leaves the
// change committed with every label still marked pending (`vop_branches.claim_sync_pending`).
// Sending the same request again finishes the labels without repeating the change.
#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "model/author.h"
#include "model/uuid.h"
#include "model/vop.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::branches {

// The whole operation: the check, the change (unless a repeated request only has labels left to
// synchronise), then the preview labels. Returns the vop as the synchronisation locked it.
// `recover` false deletes, true recovers.
boost::asio::awaitable<Result<model::Vop>> lifecycle(model::Uuid org_id, model::Uuid vop_id,
                                                     const db::Store& store, model::Author author,
                                                     bool recover);

// The deletion in one organisation transaction: the live vop's row lock, the two times, the
// runtime stop, the `vop.deleted` event, the tombstone of the vop's own name, the commit. Any
// refusal rolls all of it back (a stop or tombstone already made stays made).
boost::asio::awaitable<Result<model::Vop>> delete_vop(const db::Store& store, model::Uuid org_id,
                                                      model::Uuid vop_id,
                                                      const model::Author& author);

// The recovery in one organisation transaction: admission against the vop limit, the row lock,
// the period check, the redeploy of the current version, the cleared times, the
// `vop.recovered` event, the restore of the vop's own name, the commit, then `committed`.
boost::asio::awaitable<Result<model::Vop>> recover_vop(const db::Store& store, model::Uuid org_id,
                                                       model::Uuid vop_id,
                                                       const model::Author& author);

// Brings the platform's claims on the branches' preview labels in line with the vop's state.
// 503 PREVIEW_CLAIM_SYNC_PENDING (details `change_committed` true) when the platform refuses a
// label; every label then stays pending.
boost::asio::awaitable<Result<model::Vop>> sync_preview_claims(const db::Store& store,
                                                               model::Uuid org_id,
                                                               model::Uuid vop_id,
                                                               const model::Author& author);

}  // namespace brevant_vops::branches
