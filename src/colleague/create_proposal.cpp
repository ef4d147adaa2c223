/*
 * Reads, applies and renders colleague_creates rows. create_proposal_in loads and locks a row for
 * the calling colleague. apply_create_in checks the name is still free, creates the vop and its
 * first version in the caller's transaction, and writes both ids back on the row. create_result
 * turns a row into the reply, reading the vop and version only once both ids are set.
 */
#include "colleague/create_proposal.h"

#include <utility>

#include "colleague/proposal.h"
#include "db/store_rows.h"
#include "model/version.h"

namespace brevant_vops::colleague {

namespace {

// FOR UPDATE holds the row lock until the transaction ends, so concurrent applies of one proposal
// wait for each other instead of interleaving.
constexpr std::string_view SELECT_CREATE_PROPOSAL =
    "SELECT * FROM colleague_creates WHERE org_id=$1 AND id=$2 FOR UPDATE";
// Sets vop_id and version_id together, keeping the rule that both are null or both are set.
constexpr std::string_view FILL_CREATE_PROPOSAL_RESULT =
    "UPDATE colleague_creates SET vop_id=$3,version_id=$4 WHERE org_id=$1 AND id=$2";

}  // namespace

Result<model::Uuid> asking_member(const auth::Colleague& colleague) {
  // The member recorded on the credential becomes the owner; a credential without one cannot
  // create.
  if (colleague.asked_by_member_id) return *colleague.asked_by_member_id;
  return std::unexpected(
      ApiError(422, "CREATE_NEEDS_THE_ASKING_MEMBER",
               "A new vop has to belong to a person, and this colleague run does not record "
               "which member asked for it. Ask again by mentioning the colleague in a room, and "
               "the new vop will belong to you.")
          .details({{"claim", "asked_by_member_id"}, {"run_id", colleague.run_id.str()}}));
}

boost::asio::awaitable<Result<std::string>> create_org_slug(const db::Store& store,
                                                            const auth::Colleague& colleague) {
  BV_CO_TRY(std::optional<std::string> slug, co_await store.org_slug(colleague.org_id));
  // An organisation without a recorded slug has no vop yet, and the slug is needed for the new
  // vop's owner record.
  if (!slug)
    co_return std::unexpected(
        ApiError(409, "ORG_HAS_NO_VOPS_YET",
                 "This organisation has not made its first vop yet, and a colleague cannot make "
                 "the first one. Ask a member to create a vop in the vop editor, then colleagues "
                 "can create more.")
            .details({{"org_id", colleague.org_id.str()}}));
  co_return std::move(*slug);
}

boost::asio::awaitable<Result<std::optional<CreateProposal>>> create_proposal_in(
    db::Transaction& tx, const auth::Colleague& colleague, model::Uuid id) {
  // Both org_id and id are in the WHERE clause, so an id from another organisation reads as
  // absent, not as 403.
  BV_CO_TRY(auto row, co_await tx.query_opt(SELECT_CREATE_PROPOSAL, colleague.org_id, id));
  if (!row) co_return std::optional<CreateProposal>{};
  BV_CO_TRY(CreateProposal proposal, db::record<CreateProposal>(*row));
  if (!same_proposer(colleague, proposal.org_id, proposal.colleague_id, proposal.run_id,
                     proposal.room_id))
    co_return std::unexpected(ApiError::forbidden());
  co_return std::optional<CreateProposal>(std::move(proposal));
}

boost::asio::awaitable<Result<void>> name_free(const db::Store& store, db::Transaction& tx,
                                               model::Uuid org_id, const std::string& name) {
  // name_held runs on the transaction, so the check sees the same data the create will write
  // against.
  BV_CO_TRY(auto held, co_await store.name_held(tx, org_id, name));
  if (held) co_return std::unexpected(auth::Held::refusal(*held, name));
  co_return ok();
}

boost::asio::awaitable<Result<AppliedCreate>> apply_create_in(const db::Store& store,
                                                              db::Transaction& tx,
                                                              CreateProposal proposal,
                                                              const auth::Colleague& colleague,
                                                              std::string slug) {
  // A vop name is never reused, so a name taken since the proposal was written refuses for
  // ever; the proposal stays pending.
  BV_CO_TRY_VOID(co_await name_free(store, tx, colleague.org_id, proposal.name));
  // The owner comes from the stored row, not the applying credential, so the member who asked at
  // proposal time owns the vop.
  db::Owner owner{std::move(slug), colleague.org_id, proposal.asked_by_member_id};
  // The author, by contrast, is the colleague applying now.
  model::Author author = colleague.author();
  BV_CO_TRY_VOID(author.validate());
  // Built from the stored row only; the request body is not read again, so what was proposed is
  // what gets created.
  db::NewVop input{proposal.name, proposal.main_file, proposal.files};
  BV_CO_TRY(db::Created created, co_await store.create_in(tx, owner, author, std::move(input)));
  BV_CO_TRY_VOID(co_await tx.execute(FILL_CREATE_PROPOSAL_RESULT, colleague.org_id, proposal.id,
                                     created.vop.id, created.version.id));
  // Mirrored in memory so create_result reports the proposal as applied without reading the row
  // again.
  proposal.vop_id = created.vop.id;
  proposal.version_id = created.version.id;
  co_return AppliedCreate{std::move(proposal), std::move(created.vop)};
}

boost::asio::awaitable<Result<nlohmann::json>> create_result(const db::Store& store,
                                                            const CreateProposal& proposal,
                                                            const auth::Colleague& colleague) {
  // Both stay JSON null in a pending reply.
  nlohmann::json vop = nullptr;
  nlohmann::json version = nullptr;
  const bool applied = proposal.applied();
  if (applied) {
    BV_CO_TRY(model::Vop created, co_await store.get(colleague.org_id, *proposal.vop_id));
    BV_CO_TRY(model::Version first, co_await store.version(colleague.org_id, *proposal.vop_id,
                                                           *proposal.version_id));
    vop = created;
    version = first;
  }
  // The diff is always taken from an empty set, so each file shows as added whether or not the
  // proposal is applied.
  co_return nlohmann::json{{"approval_request", proposal.approval_request},
                           {"code", applied ? "CREATED" : "PENDING_APPROVAL"},
                           {"diff", model::diff({}, proposal.files)},
                           {"diff_summary", proposal.diff_summary},
                           {"handle", proposal.id.str()},
                           {"name", proposal.name},
                           {"owner_member_id", proposal.asked_by_member_id.str()},
                           {"status", applied ? "created" : "pending_approval"},
                           {"version", std::move(version)},
                           {"vop", std::move(vop)}};
}

}  // namespace brevant_vops::colleague
