/*
 * Handles a colleague's request for a new vop through three routes: propose, read back and apply.
 * Proposing checks the credential, the asking member and the organisation slug, then writes one
 * colleague_creates row keyed by the operation id inside an organisation transaction. A retry
 * under that id answers from the stored row instead of writing again. A drafting colleague's row
 * is committed alone and waits; an acting colleague's row is applied in the same transaction
 * through create_and_commit.
 */
#include "colleague/create.h"

#include <utility>

#include <fmt/format.h>

#include "colleague/checks.h"
#include "colleague/create_proposal.h"
#include "colleague/save.h"
#include "db/store_rows.h"
#include "model/bodies.h"

namespace brevant_vops::colleague {

namespace {

// RETURNING * hands back the whole inserted row, so the proposal is decoded from what the table
// stored, with vop_id and version_id still null.
constexpr std::string_view INSERT_CREATE_PROPOSAL =
    "INSERT INTO colleague_creates (id,org_id,colleague_id,run_id,room_id,asked_by_member_id,"
    "request_body,name,main_file,files,approval_required,approval_request,diff_summary) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13) RETURNING *";

// Applies `proposal` in `tx`, reserves the address and commits; any refusal rolls everything
// back.
boost::asio::awaitable<Result<nlohmann::json>> create_and_commit(const db::Store& store,
                                                                 db::OrgTx tx,
                                                                 CreateProposal proposal,
                                                                 const auth::Colleague& colleague,
                                                                 std::string slug) {
  BV_CO_TRY(AppliedCreate applied, co_await apply_create_in(store, tx, std::move(proposal),
                                                            colleague, std::move(slug)));
  BV_CO_TRY_VOID(co_await store.commit_create(std::move(tx), applied.vop, colleague.org_id));
  // The reply is built after the commit, from the ids that apply_create_in stored on the proposal.
  co_return co_await create_result(store, applied.proposal, colleague);
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> colleague_create(const db::Store& store,
                                                               const auth::Colleague& colleague,
                                                               model::Uuid operation,
                                                               nlohmann::json body) {
  // Checks run before any database work: permission, then the asking member who will own the vop,
  // then the slug, which fails with 409 until the organisation has a vop.
  BV_CO_TRY_VOID(create_allowed(colleague));
  BV_CO_TRY(model::Uuid owner, asking_member(colleague));
  BV_CO_TRY(std::string slug, co_await create_org_slug(store, colleague));
  auto read = model::CreateVop::from_value(body);
  if (!read)
    co_return std::unexpected(
        ApiError::invalid("Create requires name, main_file and files, and nothing else."));
  BV_CO_TRY(db::NewVop input, db::new_vop(std::move(*read)));
  // Only the autonomy value "draft" holds the proposal; any other value creates at once.
  const bool draft = colleague.autonomy == "draft";
  // A draft reserves nothing, so it leaves the organisation record alone until it is applied.
  if (!draft) BV_CO_TRY_VOID(co_await store.prepare_create(slug, colleague.org_id));

  BV_CO_TRY(auto tx, co_await store.tx(colleague.org_id));
  BV_CO_TRY(std::optional<CreateProposal> stored,
            co_await create_proposal_in(tx, colleague, operation));
  if (stored) {
    // The stored body must equal the new one as JSON; a retry with a different body under the same
    // operation id is refused rather than answered.
    if (stored->request_body != body) co_return std::unexpected(reused());
    BV_CO_TRY_VOID(co_await tx.commit());
    co_return co_await create_result(store, *stored, colleague);
  }
  // Checked before the row is written, so a taken name is refused without leaving a proposal
  // behind.
  BV_CO_TRY_VOID(co_await name_free(store, tx, colleague.org_id, input.name));

  // Diffing against an empty set makes every file an addition; with three files the fallback
  // handed to summarize is "3 file(s)".
  auto diff = model::diff({}, input.files);
  std::string summary = summarize(diff, fmt::format("{} file(s)", input.files.size()));
  // For a vop named docs this reads "Create docs: <summary>. Proposal <operation id>."
  std::string approval =
      fmt::format("Create {}: {}. Proposal {}.", input.name, summary, operation.str());
  // draft fills approval_required, so a drafting colleague's row waits for approval and an acting
  // one's is applied below.
  BV_CO_TRY(auto row, co_await tx->query_one(INSERT_CREATE_PROPOSAL, operation, colleague.org_id,
                                             colleague.colleague_id, colleague.run_id,
                                             colleague.room_id, owner, body, input.name,
                                             input.main_file, model::file_set_json(input.files),
                                             draft, approval, summary));
  BV_CO_TRY(CreateProposal proposal, db::record<CreateProposal>(row));
  // Only the proposal row is committed; nothing is reserved until colleague_create_apply runs.
  if (proposal.approval_required) {
    BV_CO_TRY_VOID(co_await tx.commit());
    co_return co_await create_result(store, proposal, colleague);
  }
  co_return co_await create_and_commit(store, std::move(tx), std::move(proposal), colleague,
                                       std::move(slug));
}

boost::asio::awaitable<Result<nlohmann::json>> colleague_create_proposal(
    const db::Store& store, const auth::Colleague& colleague, model::Uuid id) {
  BV_CO_TRY(auto tx, co_await store.tx(colleague.org_id));
  BV_CO_TRY(std::optional<CreateProposal> stored, co_await create_proposal_in(tx, colleague, id));
  if (!stored) co_return std::unexpected(ApiError::missing());
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return co_await create_result(store, *stored, colleague);
}

boost::asio::awaitable<Result<nlohmann::json>> colleague_create_apply(
    const db::Store& store, const auth::Colleague& colleague, model::Uuid id) {
  BV_CO_TRY_VOID(create_allowed(colleague));
  BV_CO_TRY_VOID(approved_for(colleague, id));
  BV_CO_TRY(std::string slug, co_await create_org_slug(store, colleague));
  // Unlike a draft proposal, applying always prepares the create before opening the transaction,
  // as the non-draft path of colleague_create does.
  BV_CO_TRY_VOID(co_await store.prepare_create(slug, colleague.org_id));
  BV_CO_TRY(auto tx, co_await store.tx(colleague.org_id));
  BV_CO_TRY(std::optional<CreateProposal> stored, co_await create_proposal_in(tx, colleague, id));
  if (!stored) co_return std::unexpected(ApiError::missing());
  // A row already carrying its vop and version is answered as recorded, so repeating an approved
  // apply creates nothing.
  if (stored->applied()) {
    BV_CO_TRY_VOID(co_await tx.commit());
    co_return co_await create_result(store, *stored, colleague);
  }
  co_return co_await create_and_commit(store, std::move(tx), std::move(*stored), colleague,
                                       std::move(slug));
}

}  // namespace brevant_vops::colleague
