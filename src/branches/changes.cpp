// Saves, restores and merges on an existing branch. Each proves under the vop's row lock that
// the branches it reads are where the client saw them, sets how the new version is linked,
// publishes it on the branch of the path, commits, and only then tells the runtime.
#include <utility>

#include <nlohmann/json.hpp>

#include "branches/ancestor.h"
#include "branches/changes.h"
#include "branches/publish.h"
#include "db/history.h"
#include "db/store.h"

namespace brevant_vops::branches {

namespace {

// The two branches of a merge must be parent and child, in either direction.
bool immediate_relatives(const Branch& target, const Branch& source) {
  // Only the direct parent link between the two names is compared, so siblings, and a grandparent
  // with its grandchild, are refused.
  return target.parent == source.name || source.parent == target.name;
}

}  // namespace

// Ids are written as strings, and the keys are listed in ascending order.
void to_json(nlohmann::json& j, const MergePreview& preview) {
  j = nlohmann::json{{"base_version_id", preview.base_version_id.str()},
                     {"diff", preview.diff},
                     {"plan", preview.plan},
                     {"source_version_id", preview.source_version_id.str()},
                     {"target_version_id", preview.target_version_id.str()}};
}

boost::asio::awaitable<Result<model::Version>> save(const db::Store& store, model::Uuid org_id,
                                                    model::Uuid vop_id, const std::string& branch,
                                                    const model::Author& author,
                                                    model::SaveFiles input) {
  // The vop row is locked before any branch is checked, so the checks and the publish below see no
  // concurrent change to this vop's branches.
  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  BV_CO_TRY(auto vop, co_await db::lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY_VOID(co_await locked_branch(tx, org_id, vop_id, branch, input.base_version_id));
  BV_CO_TRY(auto current, co_await store.version(org_id, vop_id, input.base_version_id));
  // Without a main file in the body, the base version's main file is kept, and the new file set is
  // built around that name.
  std::string main_file = input.main_file ? std::move(*input.main_file) : current.main_file;
  BV_CO_TRY(auto files, model::file_set(std::move(input.files), main_file));
  // Every setting is empty here; merge is the one caller shown that passes a value, the source
  // version, in the second position.
  BV_CO_TRY_VOID(co_await settings(tx, branch, std::nullopt, std::nullopt, std::nullopt));
  BV_CO_TRY(auto version, co_await publish(store, tx, std::move(vop), branch, author,
                                           std::move(main_file), std::move(files), std::nullopt));
  BV_CO_TRY_VOID(co_await tx.commit());
  // The runtime hears of the version only after the commit. Its answer is not checked, so a
  // runtime failure does not undo the save.
  co_await store.runtime()->committed(org_id);
  co_return version;
}

boost::asio::awaitable<Result<model::Version>> restore(const db::Store& store, model::Uuid org_id,
                                                       model::Uuid vop_id,
                                                       const std::string& branch,
                                                       model::Uuid version_id,
                                                       const std::optional<model::Author>& author,
                                                       model::RestoreVersion input) {
  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  BV_CO_TRY(auto vop, co_await db::lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY_VOID(co_await locked_branch(tx, org_id, vop_id, branch, input.base_version_id));
  // Any version of the vop, whichever branch it was saved on.
  BV_CO_TRY(auto restored, co_await store.version(org_id, vop_id, version_id));
  BV_CO_TRY_VOID(co_await settings(tx, branch, std::nullopt, std::nullopt, std::nullopt));
  // The author is checked only after the branch and version lookups, so a caller without an author
  // on a stale base gets the branch refusal first.
  if (!author) co_return std::unexpected(ApiError::unauthenticated());
  BV_CO_TRY(auto version, co_await publish(store, tx, std::move(vop), branch, *author,
                                           std::move(restored.main_file),
                                           std::move(restored.files), restored.id));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_await store.runtime()->committed(org_id);
  co_return version;
}

boost::asio::awaitable<Result<std::variant<MergePreview, model::Version>>> merge(
    const db::Store& store, model::Uuid org_id, model::Uuid vop_id, const std::string& target,
    const model::Author& author, Merge input) {
  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  BV_CO_TRY(auto vop, co_await db::lock_vop(tx, org_id, vop_id, false));
  // Both branches are proved current under the same vop lock. The target is checked first, so a
  // stale target is reported before a stale source.
  BV_CO_TRY(auto into, co_await locked_branch(tx, org_id, vop_id, target, input.base_version_id));
  BV_CO_TRY(auto from,
            co_await locked_branch(tx, org_id, vop_id, input.source, input.source_version_id));
  if (!immediate_relatives(into, from))
    co_return std::unexpected(ApiError::invalid("Merge an immediate parent and child branch."));

  // The base is computed from the two versions just proved current. It reads the links through the
  // pool, outside this transaction.
  BV_CO_TRY(auto base, co_await ancestor(store, org_id, vop_id, input.base_version_id,
                                         input.source_version_id));
  BV_CO_TRY(auto target_version, co_await store.version(org_id, vop_id, input.base_version_id));
  BV_CO_TRY(auto source_version, co_await store.version(org_id, vop_id, input.source_version_id));
  MergePlan merged = plan(base, target_version, source_version);

  // A preview returns before the resolutions are read, so any resolutions sent with a preview are
  // ignored.
  if (input.preview) {
    // The transaction is dropped unused: a preview writes nothing.
    MergePreview preview{base.id, model::diff(target_version.files, merged.files),
                         std::move(merged), source_version.id, target_version.id};
    co_return preview;
  }

  BV_CO_TRY(auto resolved, resolve(std::move(merged), std::move(input.resolutions),
                                    std::move(input.resolved_main_file)));
  // The source's version is recorded as the new version's merge parent.
  const std::optional<model::Uuid> merge_parent = source_version.id;
  BV_CO_TRY_VOID(co_await settings(tx, target, std::nullopt, merge_parent, std::nullopt));
  BV_CO_TRY(auto version, co_await publish(store, tx, std::move(vop), target, author,
                                           std::move(resolved.main_file),
                                           std::move(resolved.files), std::nullopt));
  // The event is written inside the same transaction, so it commits or rolls back together with
  // the merged version.
  nlohmann::json details = {{"base", base.id.str()},
                            {"source", from.name},
                            {"target", into.name},
                            {"version_id", version.id.str()}};
  BV_CO_TRY_VOID(
      co_await secrets::vop_event(tx, org_id, vop_id, author, "branch.merged", std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  co_await store.runtime()->committed(org_id);
  co_return version;
}

}  // namespace brevant_vops::branches
