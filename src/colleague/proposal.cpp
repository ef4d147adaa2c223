/*
 * Loads, applies and renders colleague_saves rows for the save routes. proposal_in reads and locks
 * a row under its vop and checks with same_proposer that the caller is the run and room that made
 * it. apply_in writes the proposed files as a new version on the already locked vop and stores the
 * version id on the row. proposal_result builds the reply from the vop, the base version and, once
 * set, the applied version.
 */
#include "colleague/proposal.h"

#include <utility>

#include "db/store_rows.h"
#include "model/version.h"

namespace brevant_vops::colleague {

namespace {

// The lookup is keyed by org, vop and id, so a handle used under another vop or organisation is
// not found; FOR UPDATE keeps the row locked until commit.
constexpr std::string_view SELECT_SAVE_PROPOSAL =
    "SELECT * FROM colleague_saves WHERE org_id=$1 AND vop_id=$2 AND id=$3 FOR UPDATE";
constexpr std::string_view FILL_SAVE_PROPOSAL_VERSION =
    "UPDATE colleague_saves SET version_id=$4 WHERE org_id=$1 AND vop_id=$2 AND id=$3";

}  // namespace

nlohmann::json request_record(const nlohmann::json& body,
                              const std::optional<model::Uuid>& restore) {
  // id_or_null stores a plain save's restore as null, so a save and a restore with the same body
  // differ as records.
  return {{"body", body},
          {"restore", model::id_or_null(restore)}};
}

bool same_proposer(const auth::Colleague& colleague, const model::Uuid& org_id,
                   const model::Uuid& colleague_id, const model::Uuid& run_id,
                   const model::Uuid& room_id) {
  // The organisation is compared too, though each lookup here is already scoped to the caller's
  // organisation.
  return colleague.org_id == org_id && colleague.colleague_id == colleague_id &&
         colleague.run_id == run_id && colleague.room_id == room_id;
}

boost::asio::awaitable<Result<std::optional<Proposal>>> proposal_in(
    db::Transaction& tx, const auth::Colleague& colleague, model::Uuid vop_id, model::Uuid id) {
  BV_CO_TRY(auto row, co_await tx.query_opt(SELECT_SAVE_PROPOSAL, colleague.org_id, vop_id, id));
  if (!row) co_return std::optional<Proposal>{};
  BV_CO_TRY(Proposal proposal, db::record<Proposal>(*row));
  // A proposal belongs to the conversation that made it: another run or room of the same
  // colleague may neither read nor apply it.
  if (!same_proposer(colleague, proposal.org_id, proposal.colleague_id, proposal.run_id,
                     proposal.room_id))
    co_return std::unexpected(ApiError::forbidden());
  co_return std::optional<Proposal>(std::move(proposal));
}

boost::asio::awaitable<Result<Proposal>> apply_in(const db::Store& store, db::Transaction& tx,
                                                  model::Vop vop, Proposal proposal,
                                                  const auth::Colleague& colleague) {
  // Runs before the author check and the write, so a stale proposal stays pending with nothing
  // written.
  BV_CO_TRY_VOID(db::check_base(vop, proposal.base_version_id));
  model::Author author = colleague.author();
  BV_CO_TRY_VOID(author.validate());
  // restored_from is passed on; it is null for a plain save.
  BV_CO_TRY(model::Version version,
            co_await store.save_locked(tx, std::move(vop), proposal.main_file, proposal.files,
                                       author, proposal.restored_from));
  // Once version_id is set, colleague_apply answers without applying again.
  BV_CO_TRY_VOID(co_await tx.execute(FILL_SAVE_PROPOSAL_VERSION, colleague.org_id,
                                     proposal.vop_id, proposal.id, version.id));
  proposal.version_id = version.id;
  co_return std::move(proposal);
}

boost::asio::awaitable<Result<nlohmann::json>> proposal_result(const db::Store& store,
                                                              const Proposal& proposal,
                                                              const auth::Colleague& colleague) {
  const model::Uuid org_id = colleague.org_id;
  // The vop is read as it is now, so a reply for a pending proposal can show a current version
  // later than its base.
  BV_CO_TRY(model::Vop vop, co_await store.get(org_id, proposal.vop_id));
  nlohmann::json version = nullptr;
  if (proposal.version_id) {
    BV_CO_TRY(model::Version applied,
              co_await store.version(org_id, proposal.vop_id, *proposal.version_id));
    version = applied;
  }
  // The base version is read even after applying, so the diff always shows the change from what
  // the proposal was made against.
  BV_CO_TRY(model::Version base,
            co_await store.version(org_id, proposal.vop_id, proposal.base_version_id));
  const bool applied = proposal.version_id.has_value();
  co_return nlohmann::json{{"approval_request", proposal.approval_request},
                           {"base_version_id", proposal.base_version_id.str()},
                           {"code", applied ? "SAVED" : "PENDING_APPROVAL"},
                           {"diff", model::diff(base.files, proposal.files)},
                           {"diff_summary", proposal.diff_summary},
                           {"handle", proposal.id.str()},
                           {"status", applied ? "saved" : "pending_approval"},
                           {"version", std::move(version)},
                           {"vop", vop}};
}

}  // namespace brevant_vops::colleague
