/*
 * Records change requests and lists them per vop. propose picks the target from the proposing
 * branch. A child branch targets its parent in the same vop, with the parent's common ancestor as
 * base. A branch with no parent targets main of the vop it was remixed from, with the copied
 * version as base. The request row is written into the target vop's table with a frozen copy of
 * the proposed version's files, along with an event on the target. list reads a vop's incoming
 * requests without those files.
 */
#include "remix/change_requests.h"

#include <optional>
#include <utility>

#include "branches/ancestor.h"
#include "branches/records.h"
#include "db/history.h"
#include "db/store.h"
#include "model/files.h"
#include "model/text.h"
#include "remix/visibility.h"

namespace brevant_vops::remix {

namespace {

// Only a remix has a row here; its absence means the vop has no source to propose to.
constexpr std::string_view kSelectRemixSource =
    "SELECT source_org_id,source_vop_id,source_version_id FROM vop_remixes WHERE org_id=$1 AND "
    "vop_id=$2";
// org_id and vop_id are the target's; the originating columns record the proposing side.
constexpr std::string_view kInsertChangeRequest =
    "INSERT INTO vop_change_requests(org_id,vop_id,id,target_branch,originating_org_id,"
    "originating_vop_id,originating_branch,originating_version_id,base_version_id,title,"
    "main_file,files,author_kind,author_id,client) "
    "VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15)";
// The -'files' operator drops the files key from the rendered row. id breaks ties between requests
// created at the same instant.
constexpr std::string_view kListChangeRequests =
    "SELECT to_jsonb(r)-'files' FROM vop_change_requests r WHERE org_id=$1 AND vop_id=$2 "
    "ORDER BY created_at DESC,id";

// Where a request goes and the version its merge starts from.
struct Target {
  model::Uuid org_id;
  model::Uuid vop_id;
  std::string branch;
  model::Uuid base_version_id;
};

bool blank(std::string_view text) {
  // Unicode white space, as the title's trim is meant for people.
  return model::text::trim(text).empty();
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> propose(const db::Store& store, model::Uuid org_id,
                                                       model::Uuid vop_id, Proposal proposal,
                                                       const model::Author& author) {
  BV_CO_TRY_VOID(author.validate());
  // size() counts bytes, so a title of 67 three-byte characters (201 bytes) is refused. A title of
  // only spaces is refused too, even though a padded title is stored untrimmed.
  if (blank(proposal.title) || proposal.title.size() > 200)
    co_return std::unexpected(
        ApiError::invalid("Give the change request a title of 1–200 bytes."));

  // The transaction belongs to the proposing organisation, even when the inserted row carries the
  // source organisation's ids.
  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  // The proposing vop stays locked until the commit, so its branches cannot move between the check
  // below and the insert.
  BV_CO_TRY_VOID(co_await db::lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY(branches::Branch branch, co_await branches::get(store, org_id, vop_id, proposal.branch));
  // A branch with no current version can never match and is refused the same way as a branch that
  // moved.
  if (!branch.current_version_id || *branch.current_version_id != proposal.source_version_id)
    co_return std::unexpected(
        ApiError(409, "VERSION_CONFLICT", "This branch changed. Review it before proposing."));
  BV_CO_TRY(model::Version proposed,
            co_await store.version(org_id, vop_id, proposal.source_version_id));

  std::optional<Target> target;
  if (branch.parent) {
    BV_CO_TRY(model::Version parent_head,
              co_await branches::head(store, org_id, vop_id, *branch.parent));
    // The base is the common ancestor of the parent's head and the proposed version, so the later
    // merge only carries the child's own changes.
    BV_CO_TRY(model::Version base, co_await branches::ancestor(store, org_id, vop_id,
                                                               parent_head.id, proposed.id));
    target = Target{org_id, vop_id, *branch.parent, base.id};
  } else {
    BV_CO_TRY(auto lineage, co_await tx->query_opt(kSelectRemixSource, org_id, vop_id));
    // A parentless branch of a vop that was not remixed has nowhere to propose to.
    if (!lineage)
      co_return std::unexpected(ApiError::invalid("Propose from a child branch or a remix."));
    BV_CO_TRY(auto source_org, lineage->try_get<model::Uuid>("source_org_id"));
    BV_CO_TRY(auto source_vop, lineage->try_get<model::Uuid>("source_vop_id"));
    BV_CO_TRY(auto source_version, lineage->try_get<model::Uuid>("source_version_id"));
    // The source must still be readable by the proposing organisation; its refusal is returned as
    // is.
    BV_CO_TRY_VOID(co_await readable(store, source_org, source_vop, org_id));
    // A remix always proposes to its source's main, starting from the version it was copied from.
    target = Target{source_org, source_vop, "main", source_version};
  }

  const model::Uuid id = model::Uuid::v4();
  // The files are frozen here as JSON, so later saves on the proposing branch do not change the
  // request.
  BV_CO_TRY_VOID(co_await tx->execute(
      kInsertChangeRequest, target->org_id, target->vop_id, id, target->branch, org_id, vop_id,
      proposal.branch, proposed.id, target->base_version_id, proposal.title, proposed.main_file,
      model::file_set_json(proposed.files), std::string(model::to_string(author.kind)),
      author.id, author.client));
  nlohmann::json details = {{"branch", proposal.branch},
                            {"originating_org_id", org_id.str()},
                            {"originating_vop_id", vop_id.str()},
                            {"request_id", id.str()}};
  // The event is recorded on the target vop, where the request is listed.
  BV_CO_TRY_VOID(co_await secrets::vop_event(tx, target->org_id, target->vop_id, author,
                                             "change_request.proposed", std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_return nlohmann::json{{"id", id.str()},
                           {"target_branch", target->branch},
                           {"target_org_id", target->org_id.str()},
                           {"target_vop_id", target->vop_id.str()}};
}

boost::asio::awaitable<Result<nlohmann::json>> list(const db::Store& store, model::Uuid org_id,
                                                    model::Uuid vop_id) {
  // Reads from the pool with no transaction or lock, so a request being applied meanwhile may show
  // either state.
  db::Pool pool = store.pool();
  BV_CO_TRY(auto rows, co_await pool.query(kListChangeRequests, org_id, vop_id));
  nlohmann::json requests = nlohmann::json::array();
  for (const auto& row : rows) {
    BV_CO_TRY(auto request, row.try_get<nlohmann::json>(std::size_t{0}));
    requests.push_back(std::move(request));
  }
  co_return nlohmann::json{{"change_requests", std::move(requests)}};
}

}  // namespace brevant_vops::remix
