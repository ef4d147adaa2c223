/*
 * Applies one change request to the target branch of the vop in the path, inside one organisation
 * transaction. The vop row and then the request row are locked, and a request that was already
 * applied or whose target head moved is refused. The stored row is then read back into a base
 * version, a proposed file set and the proposer. A preview stops after the merge plan and writes
 * nothing. A publish resolves the plan and writes the branch settings, the new version, the
 * applied mark and an event, then commits and tells the runtime.
 */
#include "remix/apply.h"

#include <utility>

#include "branches/publish.h"
#include "branches/records.h"
#include "db/history.h"
#include "db/store.h"
#include "model/files.h"
#include "model/version.h"

namespace brevant_vops::remix {

namespace {

// to_jsonb renders the whole row as one JSON value in column 0. FOR UPDATE holds the row until the
// transaction ends, so a second apply of the same request waits here. The org_id and vop_id
// filters make an id that belongs to another vop read as missing.
constexpr std::string_view kLockChangeRequest =
    "SELECT to_jsonb(r) FROM vop_change_requests r WHERE org_id=$1 AND vop_id=$2 AND id=$3 FOR "
    "UPDATE";
// Setting applied_version_id is what makes any later apply of this request stop with
// CHANGE_REQUEST_APPLIED.
constexpr std::string_view kMarkChangeRequestApplied =
    "UPDATE vop_change_requests SET applied_version_id=$4,approver_id=$5,applied_at=now() WHERE "
    "org_id=$1 AND vop_id=$2 AND id=$3";

// The request row as the database rendered it; a member that is missing or of another type
// means the row is not what this code wrote, which is the service's fault.
Result<std::string> text_member(const nlohmann::json& row, const char* name) {
  // A member that is absent and a member that is present but not a string, such as null or a
  // number, both end as an internal error.
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::unexpected(ApiError::internal());
  return it->get<std::string>();
}

// A present string that does not parse as a Uuid is also an internal error, not a client error.
Result<model::Uuid> uuid_member(const nlohmann::json& row, const char* name) {
  BV_TRY(std::string text, text_member(row, name));
  auto id = model::Uuid::parse(text);
  if (!id) return std::unexpected(ApiError::internal());
  return *id;
}

// Every value under "files" must be a string. A single non-string value, or a "files" that is not
// an object, fails the whole set rather than skipping that path.
Result<model::FileSet> files_member(const nlohmann::json& row) {
  auto it = row.find("files");
  if (it == row.end() || !it->is_object()) return std::unexpected(ApiError::internal());
  model::FileSet files;
  for (const auto& [path, content] : it->items()) {
    if (!content.is_string()) return std::unexpected(ApiError::internal());
    files.emplace(path, content.get<std::string>());
  }
  return files;
}

// Rebuilds the author recorded at proposal time from author_kind, author_id and client. An unknown
// kind text fails as internal.
Result<model::Author> proposer_of(const nlohmann::json& row) {
  BV_TRY(std::string kind_text, text_member(row, "author_kind"));
  auto kind = model::author_kind_from_text(kind_text);
  if (!kind) return std::unexpected(ApiError::internal());
  BV_TRY(model::Uuid id, uuid_member(row, "author_id"));
  BV_TRY(std::string client, text_member(row, "client"));
  return model::Author{*kind, id, std::move(client), std::nullopt};
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::json>> apply(const db::Store& store,
                                                     const model::Author& approver,
                                                     model::Uuid org_id, model::Uuid vop_id,
                                                     model::Uuid request_id, Apply body) {
  // The vop row is locked before the request row, so every apply on one vop queues on the vop lock
  // first.
  BV_CO_TRY(auto tx, co_await store.tx(org_id));
  BV_CO_TRY(model::Vop vop, co_await db::lock_vop(tx, org_id, vop_id, false));
  BV_CO_TRY(auto found, co_await tx->query_opt(kLockChangeRequest, org_id, vop_id, request_id));
  if (!found) co_return std::unexpected(ApiError::missing());
  // The row's only column is the to_jsonb value that kLockChangeRequest selects.
  BV_CO_TRY(nlohmann::json request, found->try_get<nlohmann::json>(std::size_t{0}));
  if (!request.is_object()) co_return std::unexpected(ApiError::internal());
  auto applied = request.find("applied_version_id");
  // The column always exists in the rendered row, even when its value is null, so a missing key
  // means the row is not this table's.
  if (applied == request.end()) co_return std::unexpected(ApiError::internal());
  if (!applied->is_null())
    co_return std::unexpected(
        ApiError(409, "CHANGE_REQUEST_APPLIED", "This request has already been applied."));

  BV_CO_TRY(std::string target_branch, text_member(request, "target_branch"));
  BV_CO_TRY(model::Version target, co_await branches::head(store, org_id, vop_id, target_branch));
  // Optimistic check against what the client reviewed: if main moved from v7 to v8 and the body
  // still names v7, the answer is 409 and nothing is merged.
  if (body.base_version_id != target.id)
    co_return std::unexpected(
        ApiError(409, "VERSION_CONFLICT",
                 "The target branch changed. Review the current diff before applying."));
  // This is the merge base recorded when the request was made, not the target's current head.
  BV_CO_TRY(model::Uuid base_id, uuid_member(request, "base_version_id"));
  BV_CO_TRY(model::Version base, co_await store.version(org_id, vop_id, base_id));
  BV_CO_TRY(model::Author proposer, proposer_of(request));
  // Only files and main_file are filled; the merge reads the proposal from these two.
  model::Version proposed;
  BV_CO_TRY(proposed.files, files_member(request));
  BV_CO_TRY(proposed.main_file, text_member(request, "main_file"));

  // Three-way plan: changes from base to proposed, laid over base to target.
  branches::MergePlan merged = branches::plan(base, target, proposed);
  if (body.preview) {
    // A preview only shows the plan, so resolutions sent with it are treated as a mistake.
    if (body.resolutions || body.resolved_main_file)
      co_return std::unexpected(
          ApiError::invalid("A change-request preview does not accept resolutions."));
    // The transaction is dropped: a preview writes nothing and the request stays open.
    co_return nlohmann::json{{"diff", model::diff(base.files, proposed.files)},
                             {"plan", merged},
                             {"request", std::move(request)}};
  }

  // Any resolution error returns here, before settings, publish or the applied mark write
  // anything.
  BV_CO_TRY(auto resolved, branches::resolve(std::move(merged), std::move(body.resolutions),
                                             std::move(body.resolved_main_file)));
  // A version's merge parent must be a version of the same vop: only a child branch's request
  // names one.
  std::optional<model::Uuid> merge_parent;
  // Example: a request from a remix carries the remix's vop id, which differs from vop_id, so
  // merge_parent stays empty.
  BV_CO_TRY(model::Uuid originating_vop, uuid_member(request, "originating_vop_id"));
  if (originating_vop == vop_id) {
    BV_CO_TRY(merge_parent, uuid_member(request, "originating_version_id"));
  }
  // Wraps the approver for settings' optional parameter.
  const std::optional<model::Author> approved_by = approver;
  // Runs before publish, passing the merge parent and the approver for the branch named by
  // target_branch.
  BV_CO_TRY_VOID(co_await branches::settings(tx, target_branch, std::nullopt, merge_parent,
                                             approved_by));
  // The proposer, not the approver, is the author of the published version. The vop is moved in
  // because nothing later reads it.
  BV_CO_TRY(model::Version version,
            co_await branches::publish(store, tx, std::move(vop), target_branch, proposer,
                                       std::move(resolved.main_file), std::move(resolved.files),
                                       std::nullopt));
  // Written in the same transaction as the version, so a version and its applied mark commit
  // together or not at all.
  BV_CO_TRY_VOID(co_await tx->execute(kMarkChangeRequestApplied, org_id, vop_id, request_id,
                                      version.id, approver.id));
  nlohmann::json details = {{"approver_client", approver.client},
                            {"approver_id", approver.id.str()},
                            {"request_id", request_id.str()},
                            {"version_id", version.id.str()}};
  // The event's author is the proposer; the approver appears only in its details.
  BV_CO_TRY_VOID(co_await secrets::vop_event(tx, org_id, vop_id, proposer,
                                             "change_request.applied", std::move(details)));
  BV_CO_TRY_VOID(co_await tx.commit());
  // Runs only after a successful commit, so the runtime never learns of a version that was rolled
  // back.
  co_await store.runtime()->committed(org_id);
  co_return nlohmann::json{{"approver_client", approver.client},
                           {"approver_id", approver.id.str()},
                           {"version", version}};
}

}  // namespace brevant_vops::remix
