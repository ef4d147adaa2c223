// Creating a branch: the only way a branch other than `main` comes into being. One transaction
// inserts the row, publishes the branch's first version (the files of the chosen version of
// its parent) and records "branch.created"; the preview label is reserved at the platform after
// every write and before the commit, so a refused reservation leaves nothing behind.
#include <cstdint>
#include <utility>

#include "branches/changes.h"
#include "branches/limit.h"
#include "branches/publish.h"
#include "db/history.h"
#include "db/store.h"
#include "model/validate.h"

namespace brevant_vops::branches {

namespace {

constexpr std::string_view kCountVopBranches =
    "SELECT count(*) FROM vop_branches WHERE org_id=$1 AND vop_id=$2";
constexpr std::string_view kInsertVopBranch =
    "INSERT INTO vop_branches(org_id,vop_id,name,parent,preview_label) VALUES($1,$2,$3,$4,$5)";

ApiError branch_limit_reached(std::int64_t current, std::int64_t maximum) {
  nlohmann::json details = {{"limit", "branches per vop"},
                            {"current", current},
                            {"maximum", maximum},
                            {"action", "Use an existing branch or ask the operator to raise this limit."}};
  return ApiError(409, "BRANCH_LIMIT", "This vop has reached its branches per vop limit.")
      .details(std::move(details));
}

}  // namespace

boost::asio::awaitable<Result<Branch>> create(const db::Store& store, model::Uuid org_id,
                                              model::Uuid vop_id, const model::Author& author,
                                              CreateBranch input) {
  BV_CO_TRY_VOID(author.validate());
  if (!model::valid_label(input.name) || input.name == "main")
    co_return std::unexpected(
        ApiError::invalid("Choose a lowercase DNS branch name other than main."));

  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  BV_CO_TRY(auto vop, co_await db::lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY(auto parent,
            co_await locked_branch(tx, org_id, vop_id, input.parent, input.base_version_id));
  const std::string label = vop.name + "--" + input.name;
  if (!model::valid_label(label))
    co_return std::unexpected(
        ApiError::invalid("The vop name plus -- plus branch name must fit 63 characters."));
  BV_CO_TRY(const std::int64_t limit, branch_limit_now());
  // Under the vop's row lock, so no concurrent creation of this vop can slip past the count.
  BV_CO_TRY(auto counted, co_await tx->query_one(kCountVopBranches, org_id, vop_id));
  BV_CO_TRY(const std::int64_t count, counted.try_get<std::int64_t>(0));
  if (count >= limit) co_return std::unexpected(branch_limit_reached(count, limit));
  BV_CO_TRY_VOID(
      co_await tx->execute(kInsertVopBranch, org_id, vop_id, input.name, parent.name, label));

  BV_CO_TRY(auto base, co_await store.version(org_id, vop_id, input.base_version_id));
  const std::optional<model::Uuid> first_parent = base.id;
  BV_CO_TRY_VOID(co_await settings(tx, input.name, first_parent, std::nullopt, std::nullopt));
  BV_CO_TRY_VOID(co_await publish(store, tx, vop, input.name, author, std::move(base.main_file),
                                  std::move(base.files), std::nullopt));
  nlohmann::json details = {
      {"branch", input.name}, {"parent", parent.name}, {"preview_label", label}};
  BV_CO_TRY_VOID(
      co_await secrets::vop_event(tx, org_id, vop_id, author, "branch.created", std::move(details)));

  // With every lock still held: a refusal rolls all of the above back.
  BV_CO_TRY_VOID(co_await store.hosting()->reserve(org_id, label, vop_id));
  auto committed = co_await tx.commit();
  if (!committed) {
    // The platform already holds the label; only an operator can tell whether to release it.
    nlohmann::json preview = {{"preview_label", label}};
    co_return std::unexpected(
        ApiError(500, "BRANCH_COMMIT_FAILED",
                 "The branch was not committed but its preview address may be reserved. Ask the "
                 "operator to inspect the reservation.")
            .details(std::move(preview)));
  }
  co_await store.runtime()->committed(org_id);
  co_return co_await get(store, org_id, vop_id, input.name);
}

}  // namespace brevant_vops::branches
