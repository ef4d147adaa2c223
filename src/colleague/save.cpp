/*
 * Runs a colleague's save and restore routes and the read and apply of their proposals.
 * colleague_save locks the vop and treats a row already under the operation id as a retry.
 * Otherwise it turns the body into a Proposed file set, checks it against the base version, writes
 * a colleague_saves row and, for an acting colleague, applies it in the same transaction. A
 * drafting colleague's row waits until colleague_apply runs under an approval credential naming
 * it.
 */
#include "colleague/save.h"

#include <utility>

#include <fmt/format.h>

#include "colleague/checks.h"
#include "colleague/proposal.h"
#include "db/store_rows.h"
#include "model/bodies.h"
#include "model/version.h"

namespace brevant_vops::colleague {

namespace {

// Scoped to the vop's organisation and id, so a version id of another vop is reported as missing.
constexpr std::string_view SELECT_PROPOSED_VERSION =
    "SELECT * FROM versions WHERE org_id=$1 AND vop_id=$2 AND id=$3";
constexpr std::string_view INSERT_SAVE_PROPOSAL =
    "INSERT INTO colleague_saves (id,org_id,vop_id,colleague_id,run_id,room_id,request_body,"
    "base_version_id,main_file,files,restored_from,approval_required,approval_request,"
    "diff_summary) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14) RETURNING *";

// What the proposal would leave, and what it was made against.
struct Proposed {
  model::Uuid base_version_id;
  std::string main_file;
  model::FileSet files;
  std::optional<model::Uuid> restored_from;
};

// A version of the vop locked in `tx`, read on the transaction's own connection.
boost::asio::awaitable<Result<model::Version>> version_in(db::Transaction& tx,
                                                          const model::Vop& vop,
                                                          model::Uuid version_id) {
  BV_CO_TRY(auto row, co_await tx.query_opt(SELECT_PROPOSED_VERSION, vop.org_id, vop.id,
                                            version_id));
  if (!row) co_return std::unexpected(ApiError::missing());
  co_return db::record<model::Version>(*row);
}

// The body as the route's record, and the files it proposes. The readers' own errors are never
// shown: each route has one sentence for every malformed body.
boost::asio::awaitable<Result<Proposed>> proposed(db::Transaction& tx, const model::Vop& vop,
                                                  nlohmann::json body,
                                                  const std::optional<model::Uuid>& restore) {
  if (!restore) {
    auto save = model::SaveFiles::from_value(std::move(body));
    if (!save)
      co_return std::unexpected(
          ApiError::invalid("Save requires base_version_id, files and optional main_file."));
    // An absent main_file keeps the vop's current one, and file_set builds the set against
    // whichever is chosen.
    std::string main_file = save->main_file ? std::move(*save->main_file) : vop.main_file;
    BV_CO_TRY(model::FileSet files, model::file_set(std::move(save->files), main_file));
    co_return Proposed{save->base_version_id, std::move(main_file), std::move(files),
                       std::nullopt};
  }
  auto input = model::RestoreVersion::from_value(std::move(body));
  if (!input)
    co_return std::unexpected(ApiError::invalid("Restore requires only base_version_id."));
  // A restore takes its files and main file from the named version of this vop; the body supplies
  // only the base.
  BV_CO_TRY(model::Version restored, co_await version_in(tx, vop, *restore));
  co_return Proposed{input->base_version_id, std::move(restored.main_file),
                     std::move(restored.files), restored.id};
}

// Compares sizes, then paths pairwise in iteration order; contents are ignored. For {a, b} against
// {a, c} the second pair differs and the result is false.
bool same_paths(const model::FileSet& a, const model::FileSet& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first) return false;
  return true;
}

}  // namespace

Result<void> approved_for(const auth::Colleague& colleague, const model::Uuid& id) {
  // Only a credential whose approved_handle equals this proposal id passes; a credential without
  // one always fails.
  if (colleague.approved_handle && *colleague.approved_handle == id) return ok();
  return std::unexpected(
      ApiError(403, "APPROVAL_REQUIRED",
               "Only comms can apply this exact proposal after the room approval."));
}

boost::asio::awaitable<Result<nlohmann::json>> colleague_save(
    const db::Store& store, const auth::Colleague& colleague, model::Uuid vop_id,
    model::Uuid operation, nlohmann::json body, std::optional<model::Uuid> restore) {
  BV_CO_TRY_VOID(save_allowed(colleague));
  // An approval credential only applies the one proposal it names.
  if (colleague.approved_handle) co_return std::unexpected(ApiError::forbidden());
  // Built before body is moved into proposed below, and compared with the stored record on a
  // retry.
  nlohmann::json request = request_record(body, restore);

  BV_CO_TRY(auto tx, co_await store.tx(colleague.org_id));
  // Locking the vop first makes concurrent saves of one vop run one at a time, so check_base below
  // sees the current version.
  BV_CO_TRY(model::Vop vop, co_await db::lock_vop(tx, colleague.org_id, vop_id, false));
  BV_CO_TRY(std::optional<Proposal> stored, co_await proposal_in(tx, colleague, vop_id, operation));
  if (stored) {
    // A retry answers what the first request recorded, whatever has happened since and
    // whichever of draft and act the retry's credential carries.
    if (stored->request_body != request) co_return std::unexpected(reused());
    BV_CO_TRY_VOID(co_await tx.commit());
    co_return co_await proposal_result(store, *stored, colleague);
  }

  BV_CO_TRY(Proposed change, co_await proposed(tx, vop, std::move(body), restore));
  // The base must still be current before anything is written; a stale base refuses with nothing
  // stored.
  BV_CO_TRY_VOID(db::check_base(vop, change.base_version_id));
  BV_CO_TRY(model::Version base, co_await version_in(tx, vop, change.base_version_id));
  // Only a plain save is held to the same paths and main file; a restore may bring back any file
  // set the old version had.
  if (!restore && (change.main_file != base.main_file || !same_paths(change.files, base.files)))
    co_return std::unexpected(
        ApiError(422, "UI_ACTION_UNAVAILABLE",
                 "The current editor can change existing file contents. Adding, removing, "
                 "renaming or changing the main file is not yet a UI action."));

  auto diff = model::diff(base.files, change.files);
  // With two changed files the fallback handed to summarize is "2 file(s) changed", and a new main
  // file appends "; main file changed".
  std::string summary = summarize(diff, fmt::format("{} file(s) changed", diff.size()));
  if (change.main_file != base.main_file) summary += "; main file changed";
  // For a vop named site at version 4 this reads "Save site from v4: <summary>. Proposal
  // <operation id>."
  std::string approval = fmt::format("Save {} from v{}: {}. Proposal {}.", vop.name,
                                     base.sequence, summary, operation.str());
  const bool draft = colleague.autonomy == "draft";

  BV_CO_TRY(auto row, co_await tx->query_one(
                          INSERT_SAVE_PROPOSAL, operation, colleague.org_id, vop_id,
                          colleague.colleague_id, colleague.run_id, colleague.room_id, request,
                          change.base_version_id, change.main_file,
                          model::file_set_json(change.files), change.restored_from, draft,
                          approval, summary));
  BV_CO_TRY(Proposal proposal, db::record<Proposal>(row));
  // An acting colleague's proposal is applied in this transaction, so the row and its version
  // commit together.
  if (!proposal.approval_required) {
    BV_CO_TRY(proposal, co_await apply_in(store, tx, std::move(vop), std::move(proposal),
                                          colleague));
  }
  BV_CO_TRY_VOID(co_await tx.commit());
  // Reached only after a successful commit, for a pending proposal as well as an applied one.
  co_await store.runtime()->committed(colleague.org_id);
  co_return co_await proposal_result(store, proposal, colleague);
}

boost::asio::awaitable<Result<nlohmann::json>> colleague_proposal(
    const db::Store& store, const auth::Colleague& colleague, model::Uuid vop_id,
    model::Uuid id) {
  BV_CO_TRY(auto tx, co_await store.tx(colleague.org_id));
  // No approval or permission check here: reading is limited only by proposal_in's same-proposer
  // test.
  BV_CO_TRY(std::optional<Proposal> stored, co_await proposal_in(tx, colleague, vop_id, id));
  if (!stored) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return co_await proposal_result(store, *stored, colleague);
}

boost::asio::awaitable<Result<nlohmann::json>> colleague_apply(
    const db::Store& store, const auth::Colleague& colleague, model::Uuid vop_id,
    model::Uuid id) {
  BV_CO_TRY_VOID(save_allowed(colleague));
  // save_allowed still applies with an approval credential, and that credential must name this
  // proposal id.
  BV_CO_TRY_VOID(approved_for(colleague, id));
  BV_CO_TRY(auto tx, co_await store.tx(colleague.org_id));
  // The vop's lock before the proposal's, as a save takes them: the two cannot deadlock.
  BV_CO_TRY(model::Vop vop, co_await db::lock_vop(tx, colleague.org_id, vop_id, false));
  BV_CO_TRY(std::optional<Proposal> stored, co_await proposal_in(tx, colleague, vop_id, id));
  if (!stored) co_return std::unexpected(ApiError::missing());
  Proposal proposal = std::move(*stored);
  // An already applied proposal is not applied again; the commit and reply repeat the stored
  // result.
  if (!proposal.version_id) {
    BV_CO_TRY(proposal, co_await apply_in(store, tx, std::move(vop), std::move(proposal),
                                          colleague));
  }
  BV_CO_TRY_VOID(co_await tx.commit());
  co_await store.runtime()->committed(colleague.org_id);
  co_return co_await proposal_result(store, proposal, colleague);
}

}  // namespace brevant_vops::colleague
