#pragma once
// A new version on a branch, inside the caller's transaction.
//
// The caller locks the vop row (`db::lock_vop`), proves with `locked_branch` that the branch is
// still at the version the client based its change on, sets the link settings
// (`branches::settings`), publishes, commits, and only then tells the runtime
// (`Runtime::committed`). `main` is published through the vop's ordinary save path, so that the
// vop's working files, request trigger and current version stay the one truth of `main`; any
// other branch gets its own version row, deployed by the runtime, and its own pointer moved.
// Versions of all branches share the vop's one sequence.
//
//   BV_CO_TRY(auto tx, co_await store.tx(org_id));
//   BV_CO_TRY(auto vop, co_await db::lock_vop(tx, org_id, vop_id, false));
//   BV_CO_TRY_VOID(co_await branches::locked_branch(tx, org_id, vop_id, name, base_version_id));
//   BV_CO_TRY_VOID(co_await branches::settings(tx, name, {}, {}, {}));
//   BV_CO_TRY(auto version, co_await branches::publish(store, tx, vop, name, author, main, files,
//                                                      std::nullopt));
//   BV_CO_TRY_VOID(co_await tx.commit());
//   co_await store.runtime()->committed(org_id);
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "branches/records.h"
#include "db/transaction.h"
#include "error/result.h"
#include "model/author.h"
#include "model/files.h"
#include "model/uuid.h"
#include "model/version.h"
#include "model/vop.h"

namespace brevant_vops::db {
class Store;
}

namespace brevant_vops::branches {

// The branch, read (without a row lock of its own) in the transaction that holds the vop's
// row lock. 404 NOT_FOUND for an unknown branch; 409 VERSION_CONFLICT (details "branch",
// "current_version_id") when its current version is not `expected_version_id`.
boost::asio::awaitable<Result<Branch>> locked_branch(db::Transaction& tx, model::Uuid org_id,
                                                     model::Uuid vop_id, const std::string& name,
                                                     model::Uuid expected_version_id);

// Inserts, deploys and points the branch at the new version, with its "version.saved" or (given
// `restored_from`) "version.restored" event. `files` have passed `model::file_set`. The caller
// commits; a refusal leaves the transaction to be dropped, which undoes every row written.
boost::asio::awaitable<Result<model::Version>> publish(
    const db::Store& store, db::Transaction& tx, model::Vop vop, const std::string& branch,
    const model::Author& author, std::string main_file, model::FileSet files,
    std::optional<model::Uuid> restored_from);

}  // namespace brevant_vops::branches
