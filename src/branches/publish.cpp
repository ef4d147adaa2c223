/*
 * Creates branch versions inside a caller's transaction and checks that a branch still sits at an
 * expected version. `locked_branch` runs first as a guard. `publish` then either hands `main` to
 * the store's locked save, or, for any other branch, numbers, inserts and deploys a version before
 * moving the branch pointer and recording an event. Both rely on the vop row lock the caller's
 * transaction already holds to keep these read-then-write steps consistent.
 */
#include "branches/publish.h"

#include <cstdint>
#include <utility>

#include "db/history.h"
#include "db/store.h"
#include "db/store_rows.h"

namespace brevant_vops::branches {

namespace {

constexpr std::string_view kSelectLockedBranch =
    "SELECT name,parent,preview_label,current_version_id FROM vop_branches WHERE org_id=$1 AND "
    "vop_id=$2 AND name=$3";
// Numbers over every version of the vop, whatever its branch: with sequences 1 to 7 saved across
// branches the next is 8, and a vop with no versions yet gets 1 through COALESCE.
constexpr std::string_view kNextBranchSequence =
    "SELECT COALESCE(MAX(sequence),0)+1 FROM versions WHERE org_id=$1 AND vop_id=$2";
// Versions of branches other than `main` carry no author label.
constexpr std::string_view kInsertBranchVersion =
    "INSERT INTO versions(id,org_id,vop_id,sequence,main_file,files,author_kind,author_id,client,"
    "restored_from) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) RETURNING *";
// Runs only after the runtime has confirmed the deployed version, so the pointer is moved last.
constexpr std::string_view kMoveBranch =
    "UPDATE vop_branches SET current_version_id=$4 WHERE org_id=$1 AND vop_id=$2 AND name=$3";

}  // namespace

boost::asio::awaitable<Result<Branch>> locked_branch(db::Transaction& tx, model::Uuid org_id,
                                                     model::Uuid vop_id, const std::string& name,
                                                     model::Uuid expected_version_id) {
  BV_CO_TRY(auto row, co_await tx.query_opt(kSelectLockedBranch, org_id, vop_id, name));
  if (!row) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY(auto branch, db::record<Branch>(*row));
  // An absent current version never equals the expected id, so a branch that has none yet also
  // answers 409.
  if (branch.current_version_id != expected_version_id) {
    nlohmann::json details = {{"branch", branch.name},
                              {"current_version_id", model::id_or_null(branch.current_version_id)}};
    co_return std::unexpected(
        ApiError(409, "VERSION_CONFLICT",
                 "This branch changed. Review its latest version before saving.")
            .details(std::move(details)));
  }
  co_return branch;
}

boost::asio::awaitable<Result<model::Version>> publish(
    const db::Store& store, db::Transaction& tx, model::Vop vop, const std::string& branch,
    const model::Author& author, std::string main_file, model::FileSet files,
    std::optional<model::Uuid> restored_from) {
  // Validated before either path, so `main` and every other branch refuse the same authors.
  BV_CO_TRY_VOID(author.validate());
  // `main` skips every step below and returns whatever the store's locked save returns.
  if (branch == "main") {
    co_return co_await store.save_locked(tx, std::move(vop), std::move(main_file),
                                         std::move(files), author, restored_from);
  }
  BV_CO_TRY(auto next, co_await tx.query_one(kNextBranchSequence, vop.org_id, vop.id));
  BV_CO_TRY(auto sequence, next.try_get<std::int64_t>(0));
  // The runtime prepares the branch's version with its own main file.
  vop.main_file = std::move(main_file);
  // A fresh v4 id is generated here; the author kind goes in as its text form and the files as
  // their JSON rendering.
  BV_CO_TRY(auto row, co_await tx.query_one(kInsertBranchVersion, model::Uuid::v4(), vop.org_id,
                                            vop.id, sequence, vop.main_file,
                                            model::file_set_json(files),
                                            std::string(model::to_string(author.kind)), author.id,
                                            author.client, restored_from));
  BV_CO_TRY(auto version, db::record<model::Version>(row));
  BV_CO_TRY(auto ready, co_await store.runtime()->deploy(vop, version));
  // A mismatch means the runtime answered for some other version; returning before the pointer
  // moves leaves the branch at its old head once the transaction is dropped.
  if (ready.version_id != version.id)
    co_return std::unexpected(ApiError(
        502, "RUNTIME_VERSION_MISMATCH",
        "The branch was not published; runtime prepared another version."));
  BV_CO_TRY_VOID(co_await tx.execute(kMoveBranch, vop.org_id, vop.id, branch, version.id));
  nlohmann::json details = {{"branch", branch},
                            {"restored_from", model::id_or_null(restored_from)},
                            {"version_id", version.id.str()}};
  // The event is written in the same transaction, so it commits or disappears together with the
  // version row and the moved pointer.
  BV_CO_TRY_VOID(co_await secrets::vop_event(tx, vop.org_id, vop.id, author,
                                             restored_from ? "version.restored" : "version.saved",
                                             std::move(details)));
  co_return version;
}

}  // namespace brevant_vops::branches
